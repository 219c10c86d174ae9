#pragma once
// Capture of an image from a web page, as nibbet-host does it for the
// browser extension: the candidate URLs ranked best first, then downloaded in
// that order within one time budget and size limits, and the first body that
// is an image filed through the import pipeline (capture_nibbet).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/url.hpp"
#include "nibbet/capture/records.hpp"

namespace nibbet {
class Store;
namespace http {
class Client;
}
}  // namespace nibbet

namespace nibbet::capture {

inline constexpr std::string_view kMessageType = "capture.nibbet";
// One budget for every attempt of one capture, on a monotonic clock.
inline constexpr std::chrono::milliseconds kDownloadBudget{20'000};
// Tests shorten the budget through this variable (whole milliseconds, at
// most the budget itself); nothing else sets it.
inline constexpr const char* kBudgetOverrideVariable = "NIBBET_CAPTURE_BUDGET_MS";
inline constexpr std::size_t kMaxDownloadBytes = 26'214'400;
// Anything that is not a recognised raster image may only be SVG text.
inline constexpr std::size_t kMaxTextDownloadBytes = 5'242'880;
// Leading bytes read to tell a raster image from anything else.
inline constexpr std::size_t kSniffBytes = 32;

// The one image CDN whose URL layout the ranking knows: "/originals/" paths
// hold the full-size files, and a path segment such as "736x" names a width.
inline constexpr std::string_view kImageCdnDomain = "pinimg.com";
inline constexpr std::int64_t kLinkedSvgScore = 0x3FFF'FFFF'FFFF'FFFF;

struct ValidScoredCaptureUrl {
  // The input's text without surrounding white space, not the parser's form.
  std::string url;
  std::int64_t score = 0;
};

// One ranking input.
struct ScoredCaptureUrl {
  std::optional<std::int64_t> width;
  std::optional<double> density;
  std::string url;
  std::string source;

  // One of the candidate's single URLs: no width, no density.
  static ScoredCaptureUrl legacy(std::string_view url, std::string_view source);
  static ScoredCaptureUrl from(const ImageUrlCandidate& candidate);
  // The usable URL with its score, or nothing.
  static std::optional<ValidScoredCaptureUrl> valid(ScoredCaptureUrl input);
};

// True when the last path segment ends in an image file extension.
bool direct_image_url(const url::Url& parsed);

// The candidate's usable URL texts, best first, each text once; the
// unsupported-image-source error when none is usable.
Result<std::vector<std::string>> ranked_capture_urls(const ImageCandidate& candidate);

// The budget of one capture: kDownloadBudget, or the shorter test override.
std::chrono::milliseconds download_budget();

// Ranks the candidate's URLs, downloads the first that works within one time
// budget and the size limits, and files it into the requested frames.
Result<CaptureNibbetResponse> capture_nibbet(const Store& store, const http::Client& client,
                                             CaptureNibbetRequest request);
CaptureNibbetResponse capture_error_response(std::string request_id, std::string code,
                                             std::string message);

}  // namespace nibbet::capture
