// The import pipeline: hash, de-duplicate, stage the files of a new asset
// outside the database lock, then write every row of the call in one
// transaction.

#include "nibbet/store/import.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include <vips/vips.h>
#include "nibbet/base/clock.hpp"
#include "nibbet/base/hashing.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/media/processing.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/store/cleanup.hpp"
#include "nibbet/store/nibbets.hpp"
#include "nibbet/store/palette_jobs.hpp"
#include "nibbet/store/store.hpp"
#include "nibbet/store/write_gate.hpp"
#include "nibbet/svg/records.hpp"
#include "nibbet/svg/worker.hpp"

namespace fs = std::filesystem;

namespace nibbet {
namespace nibbets {

fs::path original_path(const fs::path& root, std::string_view asset_id, std::string_view extension,
                       std::int32_t year, std::uint32_t month) {
  return root / "originals" / std::to_string(year) / fmt::format("{:02}", month) /
         (std::string(asset_id) + "." + std::string(extension));
}

Nibbet nibbet_from_asset(std::string_view frame_id, const NewNibbetAsset& asset,
                         const StoredAsset& stored) {
  Nibbet n;
  n.id = ids::new_uuid_v4();
  n.asset_id = stored.id;
  n.frame_id = std::string(frame_id);
  n.title = normalize_nibbet_title(asset.title);
  n.note = asset.note;
  n.source_url = asset.source_url;
  n.page_url = asset.page_url;
  n.site_name = asset.site_name;
  n.creator_name = asset.creator_name;
  n.original_path = stored.original_path;
  n.thumbnail_path = stored.thumbnail_path;
  n.preview_path = stored.preview_path;
  n.mime_type = stored.mime_type;
  n.width = stored.width;
  n.height = stored.height;
  n.file_size = stored.file_size;
  n.sha256 = stored.sha256;
  n.perceptual_hash = stored.perceptual_hash;
  n.captured_from = asset.captured_from;
  n.captured_at = clock::now_rfc3339();
  n.created_at = n.captured_at;
  n.updated_at = n.captured_at;
  return n;
}

Result<std::optional<StoredAsset>> asset_by_sha_in_conn(db::Connection& conn,
                                                        std::string_view sha256) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare("SELECT id, original_path, thumbnail_path, preview_path, mime_type, "
                             "width, height, file_size, sha256, perceptual_hash FROM assets WHERE "
                             "sha256 = ?1 LIMIT 1"));
  NIBBET_TRY(stmt.bind(1, sha256));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<StoredAsset>{};
  StoredAsset a;
  NIBBET_ASSIGN(a.id, stmt.text("id"));
  NIBBET_ASSIGN(a.original_path, stmt.text("original_path"));
  NIBBET_ASSIGN(a.thumbnail_path, stmt.text("thumbnail_path"));
  NIBBET_ASSIGN(a.preview_path, stmt.optional_text("preview_path"));
  NIBBET_ASSIGN(a.mime_type, stmt.optional_text("mime_type"));
  NIBBET_ASSIGN(a.width, stmt.optional_int64("width"));
  NIBBET_ASSIGN(a.height, stmt.optional_int64("height"));
  NIBBET_ASSIGN(a.file_size, stmt.optional_int64("file_size"));
  NIBBET_ASSIGN(a.sha256, stmt.optional_text("sha256"));
  NIBBET_ASSIGN(a.perceptual_hash, stmt.optional_text("perceptual_hash"));
  return std::optional<StoredAsset>(std::move(a));
}

Status insert_asset_record(db::Connection& conn, const StoredAsset& a) {
  const std::string now = clock::now_rfc3339();
  NIBBET_TRY(conn.run(
      "INSERT INTO assets (id, original_path, thumbnail_path, preview_path, mime_type, width, "
      "height, file_size, sha256, perceptual_hash, created_at, updated_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
      a.id, a.original_path, a.thumbnail_path, a.preview_path, a.mime_type, a.width, a.height,
      a.file_size, a.sha256, a.perceptual_hash, now));
  if (!a.palette) {
    NIBBET_TRY(conn.run(
        "INSERT INTO asset_palettes(asset_id,algorithm_version,source_sha256,status,error_code,"
        "updated_at) VALUES(?1,?2,?3,'failed','extraction_failed',?4)",
        a.id, palette_jobs::ALGORITHM_VERSION, a.sha256.value_or(""), now));
  } else {
    NIBBET_TRY(palette_jobs::publish(conn, a.id, a.sha256.value_or(""), *a.palette));
  }
  if (a.render_warnings_json) {
    NIBBET_TRY(conn.run("UPDATE assets SET render_warnings_json=?1 WHERE id=?2",
                        *a.render_warnings_json, a.id));
  }
  return {};
}

}  // namespace nibbets

namespace {

// The palette of the sample; a fault inside extraction leaves the asset
// without colours (recorded as a failed job) instead of failing the import.
std::optional<std::vector<PaletteColor>> guarded_palette(const thumbnails::Image& sample) {
  try {
    auto pixels = thumbnails::to_pixels(sample);
    if (!pixels) return std::nullopt;
    return palette::extract(pixels->view());
  } catch (...) {
    return std::nullopt;
  }
}

// The files of a new asset are written into a staging area of their own and
// moved to their places (`original`, `thumbnail`, `preview`) inside the
// transaction that stores the asset's row: a clean-up pass of either process
// never sees them half-way, and the rows and files appear together.
struct Staging {
  StoredAsset asset;
  fs::path original, thumbnail, preview;
};

constexpr std::string_view kStagedOriginal = "original";
constexpr std::string_view kStagedThumbnail = "thumbnail.png";
constexpr std::string_view kStagedPreview = "preview.png";

Result<std::string> svg_warnings_json(const std::vector<RenderWarning>& warnings) {
  try {
    return json::dump(to_json(warnings));
  } catch (const std::exception& e) {
    return fail(CoreError::invalid_input(e.what()));
  }
}

// The files of a new asset; the original is written last, so a picture whose
// outputs could not be made never lands in `originals`.
Status write_files(const storage::StagingArea& area, const NewNibbetAsset& in, Staging& st) {
  std::optional<thumbnails::Image> sample;
  if (in.format.is_svg()) {
    static constexpr std::uint32_t kTiers[] = {thumbnails::kThumbnailSide,
                                               thumbnails::kPreviewSide};
    auto rendered = svg_worker::render_svg(in.bytes, kTiers, area.folder(), nullptr);
    if (!rendered) return fail(rendered.error());
    st.asset.width = rendered->output.width;
    st.asset.height = rendered->output.height;
    NIBBET_ASSIGN(st.asset.render_warnings_json, svg_warnings_json(rendered->output.warnings));
    auto thumb_png = rendered->png(thumbnails::kThumbnailSide);
    if (!thumb_png) {
      return fail(SvgError::make(SvgErrorCode::SvgWorkerUnavailable, thumb_png.error().message));
    }
    NIBBET_TRY(storage::write_atomic(area.file(kStagedThumbnail), *thumb_png));
    auto preview_png = rendered->png(thumbnails::kPreviewSide);
    if (!preview_png) {
      return fail(SvgError::make(SvgErrorCode::SvgWorkerUnavailable, preview_png.error().message));
    }
    NIBBET_TRY(storage::write_atomic(area.file(kStagedPreview), *preview_png));
    NIBBET_ASSIGN(sample, thumbnails::decode_image(*thumb_png));
  } else {
    NIBBET_ASSIGN(thumbnails::Decoded decoded, thumbnails::decode_for_outputs(in.bytes));
    st.asset.width = decoded.width;
    st.asset.height = decoded.height;
    const thumbnails::Size source{decoded.width, decoded.height};
    NIBBET_ASSIGN(thumbnails::Image thumb, thumbnails::make_thumbnail(decoded.image, source));
    NIBBET_ASSIGN(std::string thumb_png, thumbnails::encode_png(thumb));
    NIBBET_TRY(storage::write_atomic(area.file(kStagedThumbnail), thumb_png));
    NIBBET_TRY(thumbnails::generate_preview(decoded, area.file(kStagedPreview)));
    sample = std::move(thumb);
  }
  st.asset.palette = guarded_palette(*sample);
  sample.reset();
  return storage::write_atomic(area.file(kStagedOriginal), in.bytes);
}

// The new asset's id, paths and record, before anything is written.
Result<Staging> plan_staging(const AppPaths& paths, const NewNibbetAsset& in,
                             const std::string& sha) {
  const auto now = std::chrono::system_clock::now();
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  Staging st;
  st.asset.id = ids::new_uuid_v4();
  const std::string ext(in.format.extension());
  st.original = nibbets::original_path(paths.root(), st.asset.id, ext, int(ymd.year()),
                                       unsigned(ymd.month()));
  st.thumbnail = paths.thumbnails() / (st.asset.id + ".png");
  st.preview = paths.previews() / (st.asset.id + ".png");
  NIBBET_ASSIGN(st.asset.original_path, paths.to_relative_string(st.original));
  NIBBET_ASSIGN(st.asset.thumbnail_path, paths.to_relative_string(st.thumbnail));
  NIBBET_ASSIGN(st.asset.preview_path, paths.to_relative_string(st.preview));
  st.asset.mime_type = std::string(in.format.mime_type());
  st.asset.file_size = static_cast<std::int64_t>(in.bytes.size());
  st.asset.sha256 = sha;
  return st;
}

Status write_staged_files(const storage::StagingArea& area, const NewNibbetAsset& in, Staging& st) {
  processing::Permit permit = processing::acquire();
  Status written = write_files(area, in, st);
  // Per-thread buffers of the image library go with the job, not the thread;
  // an SVG-only process may never have started the library, and shutting
  // down a thread of a library that was never started crashes.
  if (thumbnails::ensure_vips()) vips_thread_shutdown();
  return written;
}

// A stored asset whose files are not all there (a missing or truncated
// original, a missing or empty thumbnail or preview) is put back from the
// bytes of an import of the same picture, in place.
bool files_damaged(const AppPaths& paths, const StoredAsset& stored, std::size_t byte_count) {
  auto size_of = [&](const std::string& relative) -> std::optional<std::uintmax_t> {
    auto absolute = paths.resolve_relative_path(relative);
    if (!absolute) return std::nullopt;
    struct stat st {};
    if (::stat(absolute->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uintmax_t>(st.st_size);
  };
  if (size_of(stored.original_path) != byte_count) return true;
  auto thumbnail = size_of(stored.thumbnail_path);
  if (!thumbnail || *thumbnail == 0) return true;
  if (stored.preview_path) {
    auto preview = size_of(*stored.preview_path);
    if (!preview || *preview == 0) return true;
  }
  return false;
}

// The staging of a repair: the stored asset's own paths as targets.
Result<Staging> plan_repair(const AppPaths& paths, const StoredAsset& stored) {
  Staging st;
  st.asset = stored;
  NIBBET_ASSIGN(st.original, paths.resolve_relative_path(stored.original_path));
  NIBBET_ASSIGN(st.thumbnail, paths.resolve_relative_path(stored.thumbnail_path));
  if (!stored.preview_path) return fail(CoreError::not_found("Preview path"));
  NIBBET_ASSIGN(st.preview, paths.resolve_relative_path(*stored.preview_path));
  return st;
}

bool same_files(const StoredAsset& a, const StoredAsset& b) {
  return a.id == b.id && a.original_path == b.original_path &&
         a.thumbnail_path == b.thumbnail_path && a.preview_path == b.preview_path;
}

std::vector<std::string> staged_paths(const StoredAsset& staged) {
  std::vector<std::string> paths{staged.original_path, staged.thumbnail_path};
  if (staged.preview_path) paths.push_back(*staged.preview_path);
  return paths;
}

// Outside the lock: a target folder on another file system (a media folder
// that links to another disk) gets its copies now, so that the moves inside
// the transaction stay renames.
Status prepare_staged_moves(storage::StagingArea& area, const Staging& st) {
  NIBBET_TRY(area.prepare_move(area.file(kStagedThumbnail), st.thumbnail));
  NIBBET_TRY(area.prepare_move(area.file(kStagedPreview), st.preview));
  return area.prepare_move(area.file(kStagedOriginal), st.original);
}

// Inside the row transaction, which holds the database's write lock: the
// staged files go to their places, so that no other connection sees the
// asset's row without its files, and a sweep that judges files under the same
// lock never sees them unnamed but in use.
Status move_staged_files(storage::StagingArea& area, const Staging& st) {
  NIBBET_TRY(area.move_into_place(area.file(kStagedThumbnail), st.thumbnail));
  NIBBET_TRY(area.move_into_place(area.file(kStagedPreview), st.preview));
  return area.move_into_place(area.file(kStagedOriginal), st.original);
}

// The membership that ExistingAsset names: an active one first, then the
// earliest captured.
CoreError existing_asset_error(db::Connection& conn, const std::string& asset_id) {
  auto stmt = conn.prepare(
      "SELECT id, frame_id, deleted_at IS NOT NULL FROM nibbets WHERE asset_id = ?1 ORDER BY "
      "(deleted_at IS NULL) DESC, captured_at ASC LIMIT 1");
  if (!stmt) return stmt.error();
  if (auto b = stmt->bind(1, asset_id); !b) return b.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return db::database_error("the stored asset has no membership");
  auto id = stmt->text_at(0);
  auto frame = stmt->text_at(1);
  auto trashed = stmt->int64_at(2);
  if (!id || !frame || !trashed) return db::database_error("membership could not be read");
  return CoreError::existing_asset(*frame, *id, *trashed != 0);
}

}  // namespace

namespace import_seams {
std::atomic<bool (*)()> after_files_written{nullptr};
std::atomic<bool (*)()> after_files_moved{nullptr};
}  // namespace import_seams

void Store::remove_uncommitted_asset_files(const StoredAsset& staged) const {
  for (const std::string& rel : staged_paths(staged)) {
    std::string error;
    if (auto abs = paths_.resolve_relative_path(rel); !abs) {
      error = abs.error().message();
    } else {
      std::error_code ec;
      fs::remove(*abs, ec);
      if (!ec || ec == std::errc::no_such_file_or_directory) {
        // Gone: its entry in the clean-up queue has done its job.
        if (auto conn = this->conn()) {
          (void)(*conn)->run("DELETE FROM pending_file_deletions WHERE relative_path = ?1", rel);
        }
        continue;
      }
      error = ec.message();
    }
    logging::warn("uncommitted asset cleanup was deferred", {{"error", error}, {"path", rel}});
    if (auto conn = this->conn()) (void)nibbets::enqueue_cleanup_paths(**conn, rel);
  }
}

namespace {

Result<MembershipBatchResult> insert_from_asset(const Store& core,
                                                const std::vector<std::string>& frame_ids,
                                                NewNibbetAsset asset,
                                                const std::vector<std::string>& tags,
                                                bool allow_link) {
  const AppPaths& paths = core.paths();
  const std::string sha = hashing::sha256_hex(asset.bytes);
  std::optional<StoredAsset> seen;
  {
    NIBBET_ASSIGN(ConnGuard conn, core.conn());
    NIBBET_ASSIGN(seen, nibbets::asset_by_sha_in_conn(*conn, sha));
  }
  // Declared before the staged record: the area (and whatever is still in
  // it) goes last, after a failed call has removed the files it moved out.
  std::optional<storage::StagingArea> area;
  std::optional<Staging> staging;
  std::optional<StoredAsset> staged;
  // A stored asset whose files are damaged: its files made again, for its
  // own paths.
  std::optional<Staging> repair;
  if (!seen) {
    NIBBET_ASSIGN(Staging st, plan_staging(paths, asset, sha));
    NIBBET_ASSIGN(storage::StagingArea made, storage::StagingArea::create(paths.temp()));
    area.emplace(std::move(made));
    // Named before anything can be moved out: should this process die after
    // the files are in place but before the rows are, the sweep of its area
    // finds them by these names.
    NIBBET_TRY(area->record_targets(staged_paths(st.asset)));
    if (Status written = write_staged_files(*area, asset, st); !written) {
      return fail(std::move(written).error());
    }
    if (auto seam = import_seams::after_files_written.load(); seam && !seam()) {
      area->abandon();
      return fail(CoreError::invalid_input("import stopped after writing its files"));
    }
    NIBBET_TRY(prepare_staged_moves(*area, st));
    staged = st.asset;
    staging = std::move(st);
  } else if (seen->preview_path && files_damaged(paths, *seen, asset.bytes.size())) {
    NIBBET_ASSIGN(Staging st, plan_repair(paths, *seen));
    NIBBET_ASSIGN(storage::StagingArea made, storage::StagingArea::create(paths.temp()));
    area.emplace(std::move(made));
    // The targets are named by the asset's row, so a sweep after a crash
    // keeps whatever of them is in place.
    NIBBET_TRY(area->record_targets(staged_paths(st.asset)));
    NIBBET_TRY(write_staged_files(*area, asset, st));
    NIBBET_TRY(prepare_staged_moves(*area, st));
    repair = std::move(st);
  }

  bool staged_unused = false;
  bool stopped = false;
  auto transaction = [&]() -> Result<MembershipBatchResult> {
    NIBBET_ASSIGN(ConnGuard conn, core.conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    for (const std::string& frame : frame_ids) {
      NIBBET_ASSIGN(
          auto exists,
          conn->query_int64(
              "SELECT EXISTS(SELECT 1 FROM frames WHERE id = ?1 AND deleted_at IS NULL)", frame));
      if (!exists || *exists == 0) return fail(CoreError::not_found("Frame"));
    }
    NIBBET_ASSIGN(std::optional<StoredAsset> found, nibbets::asset_by_sha_in_conn(*conn, sha));
    MembershipBatchResult result;
    result.asset_existed = found.has_value();
    // Files go into the tree only while it is still the library opened.
    if (staged || repair) NIBBET_TRY(core.check_writes());
    StoredAsset stored;
    if (found) {
      stored = std::move(*found);
      staged_unused = staged.has_value();
      // Under the write lock the row still names these files, so no
      // deletion has queued them: they can be put back.
      if (repair && same_files(stored, repair->asset)) {
        NIBBET_TRY(move_staged_files(*area, *repair));
        result.repaired = true;
        logging::info("the damaged files of an asset were restored", {{"asset", stored.id}});
      }
    } else if (staged) {
      NIBBET_TRY(move_staged_files(*area, *staging));
      if (auto seam = import_seams::after_files_moved.load(); seam && !seam()) {
        // As a process that dies here: the transaction never commits, and
        // nothing of this call removes what it moved.
        stopped = true;
        area->abandon();
        return fail(CoreError::invalid_input("import stopped after moving its files"));
      }
      NIBBET_TRY(nibbets::insert_asset_record(*conn, *staged));
      stored = *staged;
    } else {
      return fail(CoreError::invalid_input("asset staging was not available"));
    }
    for (const std::string& frame : frame_ids) {
      NIBBET_ASSIGN(auto membership, nibbets::membership_by_asset_in_conn(*conn, frame, stored.id));
      if (membership) {
        result.existing.push_back({membership->nibbet_id, membership->trashed});
        continue;
      }
      if (!allow_link && result.asset_existed) return fail(existing_asset_error(*conn, stored.id));
      Nibbet item = nibbets::nibbet_from_asset(frame, asset, stored);
      if (Status inserted = nibbets::insert_nibbet_record(*conn, item); !inserted) {
        return fail(
            nibbets::map_membership_insert_error(*conn, frame, stored.id, inserted.error()));
      }
      NIBBET_TRY(nibbets::insert_tags_in_conn(*conn, item.id, tags));
      result.created.push_back(std::move(item));
    }
    NIBBET_TRY(tx.commit());
    return result;
  };
  // The guard and the transaction are gone by the time the files go, so the
  // clean-up may take the lock itself.
  auto result = transaction();
  if (staged && !stopped && (!result || staged_unused))
    core.remove_uncommitted_asset_files(*staged);
  return result;
}

}  // namespace

Result<MembershipBatchResult> Store::insert_nibbets_from_asset(
    const std::vector<std::string>& frame_ids, NewNibbetAsset asset,
    const std::vector<std::string>& tags, bool allow_link) const {
  if (frame_ids.empty()) {
    return fail(CoreError::invalid_input("at least one destination Frame is required"));
  }
  NIBBET_TRY(check_writes());
  auto result = insert_from_asset(*this, frame_ids, std::move(asset), tags, allow_link);
  // A full or read-only disk is named by the library folder, not by the
  // staging file that met it.
  if (!result) return fail(describe_disk_error(std::move(result).error(), paths_.root()));
  return result;
}

namespace {

struct ImportInput {
  std::string frame;
  NewNibbetAsset asset;
};

Result<ImportInput> prepare_import(const Store& core, const std::optional<std::string>& frame_id,
                                   const fs::path& path,
                                   const std::optional<std::string>& title_override) {
  ImportInput in;
  NIBBET_ASSIGN(in.frame, core.resolve_frame_id(frame_id));
  NIBBET_ASSIGN(fs::path canonical, storage::safe_existing_file(path));
  // Refused without being opened (see storage::is_database_file).
  if (storage::is_database_file(core.paths().database(), canonical)) {
    return fail(CoreError::unsupported_image_source());
  }
  NIBBET_ASSIGN(media::Asset file, media::read_asset(canonical));
  if (title_override && !text::trim(*title_override).empty()) {
    in.asset.title = text::trim(*title_override);
  } else if (std::string stem = canonical.stem().string(); text::is_valid_utf8(stem)) {
    in.asset.title = stem;
  }
  in.asset.bytes = std::move(file.bytes);
  in.asset.format = file.format;
  in.asset.captured_from = "local_import";
  return in;
}

}  // namespace

Result<Nibbet> Store::import_image(const std::optional<std::string>& frame_id, const fs::path& path,
                                   const std::optional<std::string>& title_override) const {
  NIBBET_ASSIGN(ImportInput in, prepare_import(*this, frame_id, path, title_override));
  NIBBET_ASSIGN(MembershipBatchResult result,
                insert_nibbets_from_asset({in.frame}, std::move(in.asset), {}, false));
  if (!result.created.empty()) return std::move(result.created.front());
  if (!result.existing.empty()) {
    const auto& e = result.existing.front();
    // The import put the item's files back: that is what it was asked for.
    if (result.repaired && !e.trashed) return get_nibbet_any(e.nibbet_id, false);
    return fail(CoreError::duplicate_membership(in.frame, e.nibbet_id, e.trashed));
  }
  return fail(CoreError::invalid_input("Nibbet membership was not created"));
}

Result<ImportOutcome> Store::import_image_outcome(
    const std::optional<std::string>& frame_id, const fs::path& path,
    const std::optional<std::string>& title_override) const {
  NIBBET_ASSIGN(ImportInput in, prepare_import(*this, frame_id, path, title_override));
  NIBBET_ASSIGN(MembershipBatchResult result,
                insert_nibbets_from_asset({in.frame}, std::move(in.asset), {}, true));
  if (!result.created.empty()) {
    return ImportOutcome{
        ImportOutcome::Imported{std::move(result.created.front()), result.asset_existed}};
  }
  if (!result.existing.empty()) {
    const auto& e = result.existing.front();
    return ImportOutcome{ImportOutcome::Existing{e.nibbet_id, e.trashed}};
  }
  return fail(CoreError::invalid_input("Nibbet import produced no outcome"));
}

}  // namespace nibbet
