#pragma once
// The palette state of every asset (table asset_palettes): publishing a
// finished palette, and the background batches that compute missing, stale
// and due palettes under time-limited leases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/json.hpp"
#include "nibbet/media/palette.hpp"
#include "nibbet/store/app_paths.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet {

struct NibbetPalette {
  std::string asset_id;
  std::string status;
  std::int64_t algorithm_version = 1;
  std::vector<PaletteColor> colors;
  std::optional<std::string> error_code;
};

struct PaletteIndexStatus {
  std::uint64_t ready = 0;
  std::uint64_t empty = 0;
  std::uint64_t pending = 0;
  std::uint64_t failed = 0;
  std::string revision;
};

json::ordered to_json(const NibbetPalette& p);
json::ordered to_json(const PaletteIndexStatus& s);

namespace palette_jobs {

inline constexpr std::int64_t ALGORITHM_VERSION = 1;
inline constexpr std::uint64_t kMaxBatch = 25;
inline constexpr std::int64_t kLeaseSeconds = 60;
inline constexpr std::int64_t kMaxAttempts = 3;
inline constexpr std::int64_t kRetryStepSeconds = 5;
inline constexpr std::uint32_t kMaxThumbnailSide = 640;
inline constexpr std::uint64_t kMaxThumbnailBytes = 4 * 1024 * 1024;

// Stores the colours as the asset's current palette ("ready", or "empty"
// for none) and raises the palette revision. Runs in the caller's
// transaction.
Status publish(db::Connection& conn, std::string_view asset_id, std::string_view source_sha256,
               const std::vector<PaletteColor>& colors);

// The assets the next batch takes, at most `limit`, in the batch's order:
// the priority item's asset, then assets with an active item in the
// priority frame, then assets with any active item, then the rest, each
// group by asset id. `now` is in Unix seconds.
Result<std::vector<std::string>> pick_due_assets(db::Connection& conn,
                                                 const std::optional<std::string>& priority_nibbet,
                                                 const std::optional<std::string>& priority_frame,
                                                 std::int64_t now, std::int64_t limit);

// The palette of a cached thumbnail; refuses thumbnails above 640 pixels a
// side or 4 MiB from the header and the file size, before decoding.
Result<std::vector<PaletteColor>> process_palette_asset(const AppPaths& paths,
                                                        std::string_view thumbnail_path);

}  // namespace palette_jobs
}  // namespace nibbet
