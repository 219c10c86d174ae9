// Palette state of the assets: publish, the interface's reads, and the
// leased background batches.

#include "nibbet/store/palette_jobs.hpp"

#include <vips/vips.h>

#include <algorithm>

#include <fmt/format.h>
#include <filesystem>

#include "nibbet/base/clock.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/media/processing.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/store/store.hpp"

namespace fs = std::filesystem;

namespace nibbet {

json::ordered to_json(const NibbetPalette& p) {
  json::ordered o;
  o["assetId"] = p.asset_id;
  o["status"] = p.status;
  o["algorithmVersion"] = p.algorithm_version;
  o["colors"] = to_json(p.colors);
  // A missing code is written as an explicit null, so the errorCode key is there in both cases.
  o["errorCode"] = p.error_code ? json::ordered(*p.error_code) : json::ordered(nullptr);
  return o;
}

json::ordered to_json(const PaletteIndexStatus& s) {
  json::ordered o;
  o["ready"] = s.ready;
  o["empty"] = s.empty;
  o["pending"] = s.pending;
  o["failed"] = s.failed;
  o["revision"] = s.revision;
  return o;
}

namespace palette_jobs {

// Replaces the status row, then the colours, then raises the revision. It opens no transaction, so
// the caller must hold one, as finish does; otherwise an error half way could leave a ready status
// beside missing colours. It checks no lease either.
Status publish(db::Connection& conn, std::string_view asset_id, std::string_view source_sha256,
               const std::vector<PaletteColor>& colors) {
  const std::string now = clock::now_rfc3339();
  const std::string status = colors.empty() ? "empty" : "ready";
  // An existing row also loses its error, retry time and lease, so a later finish with the old
  // token finds no match and writes nothing.
  NIBBET_TRY(conn.run(
      "INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(asset_id) DO UPDATE SET "
      "algorithm_version = excluded.algorithm_version, source_sha256 = excluded.source_sha256, "
      "status = excluded.status, updated_at = excluded.updated_at, error_code = NULL, "
      "next_retry_at = NULL, lease_token = NULL, lease_expires_at = NULL",
      asset_id, ALGORITHM_VERSION, source_sha256, status, now));
  // The old ranks must go first: the new palette starts again at rank 0, which would collide with
  // the primary key, and a shorter palette would keep the tail of a longer one.
  NIBBET_TRY(conn.run("DELETE FROM asset_palette_colors WHERE asset_id = ?1", asset_id));
  // Ranks follow the order of the vector, so three colours get 0, 1 and 2. The table's check ends
  // at 5, so a seventh colour would make the insert fail.
  std::int64_t rank = 0;
  for (const PaletteColor& c : colors) {
    NIBBET_TRY(conn.run(
        "INSERT INTO asset_palette_colors (asset_id, rank, r, g, b, l, a, lab_b, coverage) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        asset_id, rank++, int(c.r), int(c.g), int(c.b), c.l, c.a, c.lab_b, c.coverage));
  }
  return conn.run("UPDATE vault_metadata SET palette_revision = palette_revision + 1 WHERE id = 1");
}

namespace {

using Loader = int (*)(const char*, VipsImage**, ...);

// Picks the decoder from the extension alone, in lower case, so photo.JPG goes to the JPEG loader.
// The caller must test for null, which means the extension is not in the list.
Loader loader_for(const fs::path& path) {
  const std::string ext = text::to_lower(path.extension().string());
  if (ext == ".png") return vips_pngload;
  if (ext == ".jpg" || ext == ".jpeg") return vips_jpegload;
  if (ext == ".gif") return vips_gifload;
  if (ext == ".webp") return vips_webpload;
  if (ext == ".tif" || ext == ".tiff") return vips_tiffload;
  return nullptr;
}

// libvips gathers its messages in one buffer, so the text is taken and the buffer emptied; without
// that the next failure would repeat this message. The fallback serves when no text is left.
ImageError failure(std::string fallback) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return ImageError{text.empty() ? std::move(fallback) : std::move(text)};
}

CoreError too_large() {
  return CoreError::invalid_input("Cached thumbnail exceeds palette sampling limits");
}

}  // namespace

// Checks in rising order of cost: path, format, header, file size, then the full decode. It
// touches no database, so the batch can call it with no connection held. An error returned here
// becomes a retry or a final failure in finish.
Result<std::vector<PaletteColor>> process_palette_asset(const AppPaths& paths,
                                                        std::string_view thumbnail_path) {
  NIBBET_ASSIGN(fs::path path, paths.resolve_relative_path(thumbnail_path));
  if (!thumbnails::ensure_vips()) return fail(ImageError{"the image library could not be started"});
  Loader load = loader_for(path);
  if (!load) return fail(ImageError{"the thumbnail's format is not recognised"});
  VipsImage* raw = nullptr;
  // The header alone: an oversized thumbnail is refused before decoding.
  if (load(path.c_str(), &raw, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0) {
    return fail(failure("the thumbnail could not be read"));
  }
  thumbnails::Image header(raw);
  if (header.width() > kMaxThumbnailSide || header.height() > kMaxThumbnailSide) {
    return fail(too_large());
  }
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(IoError::from_error_code(ec));
  if (size > kMaxThumbnailBytes) return fail(too_large());
  VipsImage* mem = vips_image_copy_memory(header.get());
  if (!mem) return fail(failure("the thumbnail could not be decoded"));
  thumbnails::Image image(mem);
  NIBBET_ASSIGN(thumbnails::PixelBuffer pixels, thumbnails::to_pixels(image));
  return palette::extract(pixels.view());
}

namespace {

// Below this many due assets the due list drives each step of the pick
// (through its time index, then sorted); at or above it, lists in asset
// order do (the table itself, or a frame's items), and stop at the batch.
constexpr std::int64_t kFewDue = 256;

// Appends the ids the statement gives that are not picked yet, up to
// `limit` in all.
Status take(db::Statement& stmt, std::vector<std::string>& out, std::size_t limit) {
  while (out.size() < limit) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string id, stmt.text_at(0));
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return {};
}

}  // namespace

// Gathers ids in falling order of priority: the asset of the given item, those of the given frame,
// those with a live item in any frame, and last those without a live item. The ids are a proposal;
// claim checks again whether each is still due.
Result<std::vector<std::string>> pick_due_assets(db::Connection& conn,
                                                 const std::optional<std::string>& priority_nibbet,
                                                 const std::optional<std::string>& priority_frame,
                                                 std::int64_t now, std::int64_t limit) {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  const auto wanted = static_cast<std::size_t>(limit);
  // Each step asks for as many more as were picked before it, since those
  // may come again.
  auto run = [&](std::string_view sql, auto... binds) -> Status {
    NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql));
    // The time is ?1, the row limit ?2 and a priority id, where there is one, ?3. With 10 wanted
    // and 3 already picked the query asks for 13: even if those 3 all come back, enough others
    // remain to fill the 7 free places.
    NIBBET_TRY(stmt.bind_all(now, static_cast<std::int64_t>(wanted + out.size()), binds...));
    return take(stmt, out, wanted);
  };
  if (priority_nibbet) {
    NIBBET_TRY(
        run("SELECT d.asset_id FROM nibbets n JOIN palette_due d ON d.asset_id = "
            "n.asset_id WHERE n.id = ?3 AND d.due_at <= ?1 LIMIT ?2",
            *priority_nibbet));
  }
  if (out.size() >= wanted) return out;
  // The inner limit ends the count at kFewDue, so 50000 due assets cost no more to count than 256.
  NIBBET_ASSIGN(auto due, conn.query_int64("SELECT count(*) FROM (SELECT 1 FROM palette_due "
                                           "INDEXED BY idx_palette_due_at WHERE due_at <= ?1 "
                                           "LIMIT ?2)",
                                           now, kFewDue));
  const bool few = due.value_or(0) < kFewDue;
  constexpr std::string_view kFewFrom =
      "SELECT d.asset_id FROM palette_due d INDEXED BY idx_palette_due_at WHERE d.due_at <= ?1 "
      "AND ";
  // NOT INDEXED keeps SQLite off the time index. The table is stored in asset id order, so rows
  // arrive already sorted and the scan can end once the limit is met.
  constexpr std::string_view kManyFrom =
      "SELECT d.asset_id FROM palette_due d NOT INDEXED WHERE d.due_at <= ?1 AND ";
  const std::string from(few ? kFewFrom : kManyFrom);
  constexpr std::string_view kActive =
      "EXISTS (SELECT 1 FROM nibbets n WHERE n.asset_id = d.asset_id AND n.deleted_at IS NULL)";
  if (priority_frame) {
    if (few) {
      NIBBET_TRY(run(from +
                         "EXISTS (SELECT 1 FROM nibbets n WHERE n.frame_id = ?3 AND n.asset_id = "
                         "d.asset_id AND n.deleted_at IS NULL) ORDER BY d.asset_id LIMIT ?2",
                     *priority_frame));
    } else {
      // The frame's items in asset order (its unique index), each asset
      // looked up in the due list.
      NIBBET_TRY(
          run("SELECT n.asset_id FROM nibbets n WHERE n.frame_id = ?3 AND n.asset_id IS "
              "NOT NULL AND n.deleted_at IS NULL AND EXISTS (SELECT 1 FROM palette_due d "
              "WHERE d.asset_id = n.asset_id AND d.due_at <= ?1) ORDER BY n.asset_id LIMIT "
              "?2",
              *priority_frame));
    }
  }
  if (out.size() >= wanted) return out;
  NIBBET_TRY(run(from + std::string(kActive) + " ORDER BY d.asset_id LIMIT ?2"));
  if (out.size() >= wanted) return out;
  NIBBET_TRY(run(from + "NOT " + std::string(kActive) + " ORDER BY d.asset_id LIMIT ?2"));
  return out;
}

}  // namespace palette_jobs

namespace {

Result<std::vector<PaletteColor>> read_colors(db::Connection& conn, const std::string& asset_id) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare("SELECT r, g, b, l, a, lab_b, coverage FROM asset_palette_colors "
                             "WHERE asset_id = ?1 ORDER BY rank"));
  NIBBET_TRY(stmt.bind(1, asset_id));
  std::vector<PaletteColor> colors;
  while (true) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    PaletteColor c;
    std::uint8_t* bytes[] = {&c.r, &c.g, &c.b};
    const char* names[] = {"r", "g", "b"};
    for (int i = 0; i < 3; ++i) {
      NIBBET_ASSIGN(std::int64_t v, stmt.int64(names[i]));
      // The range is tested before the narrowing cast, since 256 would otherwise turn into 0
      // without notice.
      if (v < 0 || v > 255) return fail(db::database_error("palette colour out of range"));
      *bytes[i] = static_cast<std::uint8_t>(v);
    }
    NIBBET_ASSIGN(c.l, stmt.real("l"));
    NIBBET_ASSIGN(c.a, stmt.real("a"));
    NIBBET_ASSIGN(c.lab_b, stmt.real("lab_b"));
    NIBBET_ASSIGN(c.coverage, stmt.real("coverage"));
    // The hex text is not stored but built from the three bytes: 255, 128 and 0 give #FF8000.
    c.hex = fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b);
    colors.push_back(std::move(c));
  }
  return colors;
}

Result<std::string> asset_of_nibbet(db::Connection& conn, const std::string& nibbet_id) {
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare("SELECT asset_id FROM nibbets WHERE id = ?1"));
  NIBBET_TRY(stmt.bind(1, nibbet_id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return fail(CoreError::not_found("Nibbet"));
  return stmt.text_at(0);
}

}  // namespace

// Gives the stored row as it stands, without the version and hash comparison of
// palette_index_status. The colours can be those of an earlier run, because claim changes the
// status but leaves the colour rows until publish replaces them.
Result<NibbetPalette> Store::get_nibbet_palette(const std::string& nibbet_id) const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NibbetPalette p;
  NIBBET_ASSIGN(p.asset_id, asset_of_nibbet(*conn, nibbet_id));
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare("SELECT status, algorithm_version, error_code FROM asset_palettes "
                              "WHERE asset_id = ?1"));
  NIBBET_TRY(stmt.bind(1, p.asset_id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (row) {
    NIBBET_ASSIGN(p.status, stmt.text("status"));
    NIBBET_ASSIGN(p.algorithm_version, stmt.int64("algorithm_version"));
    NIBBET_ASSIGN(p.error_code, stmt.optional_text("error_code"));
  } else {
    p.status = "pending";
    p.algorithm_version = palette_jobs::ALGORITHM_VERSION;
  }
  NIBBET_ASSIGN(p.colors, read_colors(*conn, p.asset_id));
  return p;
}

Status Store::retry_nibbet_palette(const std::string& nibbet_id) const {
  NIBBET_TRY(check_writes());
  NIBBET_ASSIGN(NibbetPalette p, get_nibbet_palette(nibbet_id));
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  // The test for failed leaves a running lease or a finished palette untouched; the call then
  // changes no row and still succeeds. A row that does change has no retry time left, so the
  // triggers on asset_palettes list it as due at once.
  return conn->run(
      "UPDATE asset_palettes SET status = 'pending', attempts = 0, error_code = NULL, "
      "next_retry_at = NULL, lease_token = NULL, lease_expires_at = NULL WHERE asset_id = ?1 AND "
      "status = 'failed'",
      p.asset_id);
}

Result<PaletteIndexStatus> Store::palette_index_status() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  // One read transaction takes the revision and the counts from the same snapshot; a publish
  // between the two queries could otherwise pair new counts with the old revision.
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn, db::Transaction::Mode::Deferred));
  PaletteIndexStatus s;
  NIBBET_ASSIGN(auto revision,
                conn->query_int64("SELECT palette_revision FROM vault_metadata WHERE id = 1"));
  s.revision = std::to_string(revision.value_or(0));
  // A stored status counts only while its version and source hash match the asset. A ready row
  // made from hash X whose asset now has hash Y is counted as pending, as is an asset with no row.
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn->prepare("SELECT CASE WHEN p.asset_id IS NOT NULL AND p.algorithm_version = ?1 "
                    "AND p.source_sha256 = COALESCE(a.sha256, '') THEN p.status ELSE "
                    "'pending' END AS effective, COUNT(*) AS n FROM assets a LEFT JOIN "
                    "asset_palettes p ON p.asset_id = a.id GROUP BY effective"));
  NIBBET_TRY(stmt.bind(1, palette_jobs::ALGORITHM_VERSION));
  while (true) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string status, stmt.text("effective"));
    NIBBET_ASSIGN(std::int64_t n, stmt.int64("n"));
    const auto count = static_cast<std::uint64_t>(n);
    // Pending and processing both end up in pending, so the counts are added, not assigned.
    if (status == "ready")
      s.ready += count;
    else if (status == "empty")
      s.empty += count;
    else if (status == "failed")
      s.failed += count;
    else
      s.pending += count;
  }
  stmt = db::Statement();
  NIBBET_TRY(tx.commit());
  return s;
}

namespace {

// What the lease was taken on. finish compares sha with the stored hashes again, and attempts
// already includes the running attempt.
struct Claim {
  std::string sha;
  std::string thumbnail_path;
  std::int64_t attempts = 0;
};

// Claims the asset under a new lease; none when it is gone or no longer due.
Result<std::optional<Claim>> claim(db::Connection& conn, const std::string& asset_id,
                                   const std::string& token) {
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  Claim c;
  {
    NIBBET_ASSIGN(
        db::Statement stmt,
        conn.prepare("SELECT COALESCE(sha256, ''), thumbnail_path FROM assets WHERE id = ?1"));
    NIBBET_TRY(stmt.bind(1, asset_id));
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) return std::optional<Claim>{};
    NIBBET_ASSIGN(c.sha, stmt.text_at(0));
    NIBBET_ASSIGN(c.thumbnail_path, stmt.text_at(1));
  }
  const std::int64_t now = clock::unix_seconds_now();
  // A new asset gets its first row here. For an existing one the WHERE repeats the due test, so of
  // two batches that picked the same asset just one gets it. The attempt is counted now and not at
  // the end, so a run that dies also uses one up. A processing row is taken over once its lease
  // has run out.
  NIBBET_TRY(conn.run(
      "INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, attempts, "
      "lease_token, lease_expires_at, updated_at) VALUES (?1, ?2, ?3, 'processing', 1, ?4, ?5, ?6) "
      "ON CONFLICT(asset_id) DO UPDATE SET algorithm_version = excluded.algorithm_version, "
      "source_sha256 = excluded.source_sha256, status = 'processing', attempts = attempts + 1, "
      "lease_token = excluded.lease_token, lease_expires_at = excluded.lease_expires_at, "
      "updated_at = excluded.updated_at WHERE asset_palettes.algorithm_version <> ?2 OR "
      "asset_palettes.source_sha256 <> ?3 OR (asset_palettes.status = 'pending' AND "
      "(asset_palettes.next_retry_at IS NULL OR asset_palettes.next_retry_at <= ?7)) OR "
      "(asset_palettes.status = 'processing' AND asset_palettes.lease_expires_at <= ?7)",
      asset_id, palette_jobs::ALGORITHM_VERSION, c.sha, token, now + palette_jobs::kLeaseSeconds,
      clock::now_rfc3339(), now));
  // No changed row means the WHERE refused: the palette is current, has failed, waits for its
  // retry time or is leased to another run.
  if (conn.changes() == 0) return std::optional<Claim>{};
  NIBBET_ASSIGN(
      auto attempts,
      conn.query_int64("SELECT attempts FROM asset_palettes WHERE asset_id = ?1", asset_id));
  c.attempts = attempts.value_or(1);
  NIBBET_TRY(tx.commit());
  return std::optional<Claim>(std::move(c));
}

// Writes the attempt's result if the lease still holds; false when it was lost.
Result<bool> finish(db::Connection& conn, const std::string& asset_id, const std::string& token,
                    const Claim& c, const Result<std::vector<PaletteColor>>& colors) {
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // The token decides, not the clock: a run that outlasts its lease may still write as long as
  // nobody has claimed the asset since. The hashes and the version must match too, so colours of
  // replaced bytes are dropped.
  NIBBET_ASSIGN(auto holds,
                conn.query_int64(
                    "SELECT EXISTS(SELECT 1 FROM asset_palettes p JOIN assets a ON a.id = "
                    "p.asset_id WHERE p.asset_id = ?1 AND p.lease_token = ?2 AND p.source_sha256 "
                    "= ?3 AND p.algorithm_version = ?4 AND COALESCE(a.sha256, '') = ?3)",
                    asset_id, token, c.sha, palette_jobs::ALGORITHM_VERSION));
  if (!holds || *holds == 0) return false;
  if (colors) {
    NIBBET_TRY(palette_jobs::publish(conn, asset_id, c.sha, *colors));
  } else {
    // Attempts start at 1, so the attempt numbered kMaxAttempts is the last. Until then the wait
    // grows: one step after the first failure, two after the second. A failed row gets a retry
    // time as well, but the due list passes over that status.
    const bool failed = c.attempts >= palette_jobs::kMaxAttempts;
    const std::int64_t retry_at =
        clock::unix_seconds_now() + palette_jobs::kRetryStepSeconds * c.attempts;
    NIBBET_TRY(conn.run(
        "UPDATE asset_palettes SET status = ?1, error_code = 'thumbnail_unavailable', "
        "next_retry_at = ?2, lease_token = NULL, lease_expires_at = NULL, updated_at = ?3 WHERE "
        "asset_id = ?4 AND lease_token = ?5",
        failed ? "failed" : "pending", retry_at, clock::now_rfc3339(), asset_id, token));
    // A retry leaves the revision alone, as the asset still counts as pending; the final failure
    // moves it to another count.
    if (failed) {
      NIBBET_TRY(conn.run(
          "UPDATE vault_metadata SET palette_revision = palette_revision + 1 WHERE id = 1"));
    }
  }
  NIBBET_TRY(tx.commit());
  return true;
}

}  // namespace

// Picks once, then claims, decodes and finishes one asset at a time, so assets late in the batch
// don't use up a lease while waiting. A database error ends the batch, and a claim left open then
// comes due again when its lease runs out.
Result<std::vector<std::string>> Store::process_palette_batch_in_frame(
    const std::optional<std::string>& priority_nibbet_id,
    const std::optional<std::string>& priority_frame_id, std::uint64_t limit) const {
  // Background work stops quietly once writes are refused; the gate logged why.
  if (!check_writes()) return std::vector<std::string>{};
  const auto batch = static_cast<std::int64_t>(std::min(limit, palette_jobs::kMaxBatch));
  std::vector<std::string> selected;
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(selected,
                  palette_jobs::pick_due_assets(*conn, priority_nibbet_id, priority_frame_id,
                                                clock::unix_seconds_now(), batch));
  }
  std::vector<std::string> done;
  for (const std::string& asset_id : selected) {
    // Imports and SVG renders go first; the rest stays due for a later batch.
    if (processing::active() > 0) break;
    const std::string token = ids::new_uuid_v4();
    std::optional<Claim> claimed;
    {
      // The guard ends with this block, so the connection is not held while the thumbnail is
      // decoded.
      NIBBET_ASSIGN(ConnGuard conn, this->conn());
      NIBBET_ASSIGN(claimed, claim(*conn, asset_id, token));
    }
    if (!claimed) continue;
    // The result is not unwrapped here, because finish needs the error to record the failure.
    auto colors = palette_jobs::process_palette_asset(paths_, claimed->thumbnail_path);
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(bool written, finish(*conn, asset_id, token, *claimed, colors));
    // A recorded failure counts as done too; an asset whose lease was lost does not.
    if (written) done.push_back(asset_id);
  }
  return done;
}

}  // namespace nibbet
