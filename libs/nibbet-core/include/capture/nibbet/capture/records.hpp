#pragma once
// The records of the browser extension's capture: the "capture.nibbet"
// request as the host reads it, and the "capture.nibbet.result" reply.
//
// The request is read from the message's already parsed JSON value, so the
// reader's texts name what was wrong but carry no line or column.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nibbet/base/json.hpp"

namespace nibbet {

struct CandidateRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ImageUrlCandidate {
  std::string url;
  std::string source;
  std::optional<std::string> descriptor;
  std::optional<std::int64_t> width;
  std::optional<double> density;
};

struct ImageCandidate {
  std::string id;
  std::string src;
  std::optional<std::string> current_src;
  std::optional<std::vector<ImageUrlCandidate>> image_urls;
  std::string page_url;
  std::optional<std::string> source_url;
  std::optional<std::string> site_name;
  std::optional<std::string> alt;
  std::optional<std::string> title;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<std::int64_t> natural_width;
  std::optional<std::int64_t> natural_height;
  CandidateRect rect;
  std::string source;
};

struct CaptureNibbetRequest {
  std::string type;
  std::string request_id;
  std::optional<std::string> frame_id;
  std::optional<std::vector<std::string>> frame_ids;
  ImageCandidate candidate;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> tags;
  std::string requested_at;
  std::string extension_version;
};

struct CaptureError {
  std::string code;
  std::string message;
};

struct CaptureNibbetResponse {
  std::string type = "capture.nibbet.result";
  std::string request_id;
  bool ok = false;
  std::optional<std::string> nibbet_id;
  std::optional<std::vector<std::string>> nibbet_ids;
  std::optional<std::string> duplicate_of_nibbet_id;
  std::optional<std::vector<std::string>> duplicate_of_nibbet_ids;
  std::optional<std::string> thumbnail_path;
  std::optional<CaptureError> error;
};

// Reads the whole message. The first problem ends reading; its text is the
// error (a missing key named, a value of the wrong form with what was found
// and what was expected, an array of the wrong length).
json::Expected<CaptureNibbetRequest> read_capture_request(const json::sorted& message);

// Every key always present, a value not given written as null.
json::sorted to_json(const CaptureNibbetResponse& response);

}  // namespace nibbet
