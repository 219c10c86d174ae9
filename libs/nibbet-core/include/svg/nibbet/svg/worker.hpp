#pragma once
// Both ends of the SVG render worker exchange.
//
// The client (`render_svg`) runs one short-lived worker process at a time per
// process, with at most nine callers inside, and hands back the PNG tiers in
// a staging folder that lives as long as the `RenderedSvg`. The worker end
// (`run_private_worker`, svg/worker_mode.hpp) is what `nibbet-host
// --render-svg` runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/json.hpp"
#include "nibbet/svg/records.hpp"

namespace nibbet::svg_worker {

inline constexpr std::size_t kMaxCallers = 9;
inline constexpr auto kPollInterval = std::chrono::milliseconds(10);
inline constexpr auto kRunLimit = std::chrono::seconds(5);
inline constexpr auto kShutdownWait = std::chrono::milliseconds(500);
// The private writable memory a worker process may take. Every document the
// checks admit renders well under it; one that slips past them runs out of
// memory in the worker, which then fails, instead of in the machine.
inline constexpr std::uint64_t kWorkerMemoryCeiling = std::uint64_t{1} << 30;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A finished rendering. Owning it keeps the staging folder with source.svg,
// response.json and one "{tier}.png" per tier; dropping it removes the folder.
class RenderedSvg {
 public:
  RenderedSvg(SvgRenderOutput output, std::filesystem::path staging)
      : output(std::move(output)), staging_(std::move(staging)) {}
  RenderedSvg(RenderedSvg&& other) noexcept;
  RenderedSvg& operator=(RenderedSvg&& other) noexcept;
  RenderedSvg(const RenderedSvg&) = delete;
  RenderedSvg& operator=(const RenderedSvg&) = delete;
  ~RenderedSvg();

  // The bytes of "{tier}.png".
  svg::Expected<std::string> png(std::uint32_t tier) const;
  const std::filesystem::path& staging_folder() const { return staging_; }

  SvgRenderOutput output;

 private:
  std::filesystem::path staging_;
};

// Renders `svg` at `tiers` in a fresh staging folder inside `base` (the
// library's temp folder). `cancel` may be null.
svg::Expected<RenderedSvg> render_svg(std::string_view svg, std::span<const std::uint32_t> tiers,
                                      const std::filesystem::path& base, const CancelFlag& cancel);

// The configured worker, or nibbet-host itself, or the nibbet-host found
// beside the running executable.
svg::Expected<std::filesystem::path> worker_path();

// Sets the worker path once; a later call changes nothing and hands its
// path back.
std::optional<std::filesystem::path> configure_worker(std::filesystem::path path);

// Refuses every later rendering, stops the one running, and waits up to
// 500 ms for the callers inside to leave.
void shutdown_worker();

// Callers currently inside render_svg.
std::size_t waiters();

SvgError unavailable(const IoError& e);
SvgError unavailable(const json::Error& e);
SvgError unavailable_oversized();

}  // namespace nibbet::svg_worker
