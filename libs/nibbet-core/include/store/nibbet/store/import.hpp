#pragma once
// The records of the import pipeline, through which every image enters the
// library, and the helpers it runs inside its transaction.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/media/media.hpp"
#include "nibbet/media/palette.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/store/models.hpp"

namespace nibbet {

// What a caller hands to the pipeline.
struct NewNibbetAsset {
  std::string bytes;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> source_url;
  std::optional<std::string> page_url;
  std::optional<std::string> site_name;
  std::optional<std::string> creator_name;
  std::optional<std::string> captured_from;
  AssetFormat format = AssetFormat::svg();
};

// An asset as read from its row, or staged for a new one.
struct StoredAsset {
  std::string id;
  std::string original_path;
  std::string thumbnail_path;
  std::optional<std::string> preview_path;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> sha256;
  std::optional<std::string> perceptual_hash;
  // Only in a staged asset: absent when extraction faulted.
  std::optional<std::vector<PaletteColor>> palette;
  std::optional<std::string> render_warnings_json;
};

struct ExistingMembership {
  std::string nibbet_id;
  bool trashed = false;
  bool operator==(const ExistingMembership&) const = default;
};

struct MembershipBatchResult {
  std::vector<Nibbet> created;
  std::vector<ExistingMembership> existing;
  bool asset_existed = false;
  // The stored asset's files were missing or damaged and this call put them
  // back from its bytes.
  bool repaired = false;
};

struct ImportOutcome {
  struct Imported {
    Nibbet nibbet;
    bool linked = false;
  };
  struct Existing {
    std::string nibbet_id;
    bool trashed = false;
  };
  std::variant<Imported, Existing> value;
};

namespace nibbets {

// root/originals/<year>/<month, two digits>/<asset id>.<extension>
std::filesystem::path original_path(const std::filesystem::path& root, std::string_view asset_id,
                                    std::string_view extension, std::int32_t year,
                                    std::uint32_t month);

Nibbet nibbet_from_asset(std::string_view frame_id, const NewNibbetAsset& asset,
                         const StoredAsset& stored);

Result<std::optional<StoredAsset>> asset_by_sha_in_conn(db::Connection& conn,
                                                        std::string_view sha256);

// The asset row, its palette rows and, for SVG, its render warnings.
Status insert_asset_record(db::Connection& conn, const StoredAsset& asset);

}  // namespace nibbets

namespace import_seams {
// Tests only. Returning false stops the import right there, without its own
// clean-up, as a crash at that point would: after_files_written once the
// staged files of a new asset are written, after_files_moved once they are in
// their places inside the row transaction (which then never commits).
extern std::atomic<bool (*)()> after_files_written;
extern std::atomic<bool (*)()> after_files_moved;
}  // namespace import_seams

}  // namespace nibbet
