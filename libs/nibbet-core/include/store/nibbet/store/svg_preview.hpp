#pragma once
// PNG renderings of SVG items for the interface, and the media information of
// an item. Every SVG asset keeps two renderings from its import (the 640
// thumbnail and the 1600 base preview); larger edges are rendered on demand
// at 3200 or 4096 and kept in a bounded cache below previews/svg-cache, one
// row of asset_preview_cache per (asset, content and fonts, tier).
//
// Concurrent requests for the same picture share one rendering (a job);
// each request has an id by which the interface may cancel it. The
// Store operations are declared in store.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/json.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/svg/records.hpp"

namespace nibbet {

// Where a preview PNG is.
struct SvgPreview {
  std::string relative_path;  // below the library root, forward slashes
  std::uint32_t tier = 0;     // 1600, 3200 or 4096
  bool operator==(const SvgPreview&) const = default;
};

// The kind, size and render warnings of an item's media.
struct MediaInfo {
  std::string kind;  // "vector" or "raster"
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::vector<RenderWarning> warnings;
  bool operator==(const MediaInfo&) const = default;
};

json::ordered to_json(const SvgPreview& p);
json::ordered to_json(const MediaInfo& m);

namespace previews {

inline constexpr std::uint32_t kMaxEdge = 4096;
inline constexpr std::size_t kMaxRequestIdBytes = 128;
inline constexpr std::size_t kMaxActiveRequests = 128;
inline constexpr std::size_t kMaxJobs = 8;
inline constexpr auto kCancelMarkLifetime = std::chrono::seconds(60);
inline constexpr std::size_t kMaxCancelMarks = 255;
inline constexpr std::int64_t kCachedPerAsset = 2;
inline constexpr std::int64_t kMaxCacheBytes = 536'870'912;
inline constexpr std::string_view kCacheFolder = "previews/svg-cache";

// 1600 up to 1600, 3200 up to 3200, 4096 above (the edge is 1 to 4096).
std::uint32_t tier_for_edge(std::uint32_t max_edge);

// Marks the request as cancelled: it is refused from now on (for at least a
// minute), and a rendering it waits on stops once no other request waits on
// it. Ids that are empty or too long are ignored; nothing is reported.
void cancel_preview(std::string_view request_id);

// Inside the caller's transaction: drops the cache rows beyond the two most
// recently used of the asset, then the least recently used rows of any asset
// while the cache holds more than 512 MiB, and queues their files for removal.
Status evict(db::Connection& conn, std::string_view asset_id);

// The jobs and the active requests of the registry right now (diagnostics).
std::size_t job_count();
std::size_t active_request_count();

}  // namespace previews
}  // namespace nibbet
