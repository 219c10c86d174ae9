/*
 * Brings a SQLite database up to the current schema through numbered steps. run_migrations_up_to
 * compares the stored user_version with each target and runs the missing steps in order, each in
 * its own transaction together with its new version number, so a step is stored whole or not at
 * all. Each step builds on the tables and columns of the ones before it. Step 2 also repairs data,
 * merging duplicates and settling on one system frame, before it adds the indexes that forbid such
 * rows. Steps 3, 4 and 6 leave triggers behind that keep the revision and the list of due palettes
 * current on later writes.
 */
#include "nibbet/store/schema.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nibbet/base/clock.hpp"
#include "nibbet/base/ids.hpp"

namespace nibbet::schema {

namespace {

// A database at version 0 may already hold some of these tables, hence IF NOT EXISTS; such a table
// keeps its old columns, and step1 adds the ones it lacks. An asset can't be deleted while an item
// points to it, whereas deleting a frame takes its items and child frames along.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS frames (
  id TEXT PRIMARY KEY,
  parent_id TEXT REFERENCES frames(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT,
  icon TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  original_path TEXT NOT NULL,
  thumbnail_path TEXT NOT NULL,
  preview_path TEXT,
  mime_type TEXT,
  width INTEGER,
  height INTEGER,
  file_size INTEGER,
  sha256 TEXT UNIQUE,
  perceptual_hash TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS nibbets (
  id TEXT PRIMARY KEY,
  asset_id TEXT REFERENCES assets(id) ON DELETE RESTRICT,
  frame_id TEXT NOT NULL REFERENCES frames(id) ON DELETE CASCADE,
  title TEXT,
  description TEXT,
  note TEXT,
  source_url TEXT,
  page_url TEXT,
  site_name TEXT,
  creator_name TEXT,
  original_path TEXT NOT NULL,
  thumbnail_path TEXT NOT NULL,
  preview_path TEXT,
  mime_type TEXT,
  width INTEGER,
  height INTEGER,
  file_size INTEGER,
  sha256 TEXT,
  perceptual_hash TEXT,
  captured_from TEXT,
  captured_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  delete_after TEXT
);
CREATE TABLE IF NOT EXISTS tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS nibbet_tags (
  nibbet_id TEXT NOT NULL REFERENCES nibbets(id) ON DELETE CASCADE,
  tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (nibbet_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_frames_parent_id ON frames(parent_id);
CREATE INDEX IF NOT EXISTS idx_assets_sha256 ON assets(sha256);
CREATE INDEX IF NOT EXISTS idx_nibbets_frame_id ON nibbets(frame_id);
CREATE INDEX IF NOT EXISTS idx_nibbets_sha256 ON nibbets(sha256);
CREATE INDEX IF NOT EXISTS idx_nibbets_captured_at ON nibbets(captured_at);
)sql";

// Kept apart from the tables because an older nibbets table may not have these columns until step1
// has added them.
constexpr std::string_view kStep1Indexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_nibbets_asset_id ON nibbets(asset_id);
CREATE INDEX IF NOT EXISTS idx_nibbets_deleted_at ON nibbets(deleted_at);
)sql";

// Old rows become assets: the content hash is the asset id where there is one.
constexpr std::string_view kStep1Backfill = R"sql(
INSERT OR IGNORE INTO assets (id, original_path, thumbnail_path, preview_path, mime_type, width,
                              height, file_size, sha256, perceptual_hash, created_at, updated_at)
SELECT CASE WHEN sha256 IS NOT NULL AND sha256 <> '' THEN sha256 ELSE id END,
       original_path, thumbnail_path, preview_path, mime_type, width, height, file_size,
       CASE WHEN sha256 = '' THEN NULL ELSE sha256 END,
       perceptual_hash, created_at, updated_at
FROM nibbets WHERE asset_id IS NULL;
UPDATE nibbets
SET asset_id = CASE WHEN sha256 IS NOT NULL AND sha256 <> '' THEN sha256 ELSE id END
WHERE asset_id IS NULL;
)sql";

// Needed before the duplicates are merged, since the merge queues files here. The path is the
// primary key, so a file is queued once however many rows named it.
constexpr std::string_view kPendingDeletions = R"sql(
CREATE TABLE IF NOT EXISTS pending_file_deletions (
  relative_path TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
)sql";

// Empty and spaces-only hashes become NULL, which a unique column allows many times. This must
// come before the merge: it skips empty hashes, but would take two assets with the hash of a
// single space for the same file.
constexpr std::string_view kStep2Blank =
    "UPDATE assets SET sha256 = NULL WHERE trim(COALESCE(sha256, '')) = '' AND sha256 IS NOT NULL;";

// Comes last because a unique index can't be built while duplicates remain. The partial index on
// is_system allows one system frame at most. The triggers refuse to delete, trash or rename that
// frame, but let a write pass that sets the same name or clears deleted_at.
constexpr std::string_view kStep2Finish = R"sql(
CREATE TABLE IF NOT EXISTS pending_file_deletions (
  relative_path TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_assets_sha256 ON assets(sha256)
  WHERE sha256 IS NOT NULL AND sha256 <> '';
CREATE UNIQUE INDEX IF NOT EXISTS ux_nibbets_frame_asset ON nibbets(frame_id, asset_id)
  WHERE asset_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS ux_frames_single_system ON frames(is_system) WHERE is_system = 1;
CREATE INDEX IF NOT EXISTS idx_frames_deleted_at ON frames(deleted_at);
CREATE INDEX IF NOT EXISTS idx_frames_delete_after ON frames(delete_after);
CREATE INDEX IF NOT EXISTS idx_frames_trash_group_id ON frames(trash_group_id);
CREATE INDEX IF NOT EXISTS idx_nibbets_asset_id ON nibbets(asset_id);
CREATE INDEX IF NOT EXISTS idx_nibbets_deleted_at ON nibbets(deleted_at);
CREATE INDEX IF NOT EXISTS idx_nibbets_delete_after ON nibbets(delete_after);
CREATE TRIGGER IF NOT EXISTS protect_system_frame_delete
BEFORE DELETE ON frames WHEN OLD.is_system = 1
BEGIN SELECT RAISE(ABORT, 'Inbox is a protected Frame'); END;
CREATE TRIGGER IF NOT EXISTS protect_system_frame_trash
BEFORE UPDATE OF deleted_at ON frames WHEN OLD.is_system = 1 AND NEW.deleted_at IS NOT NULL
BEGIN SELECT RAISE(ABORT, 'Inbox is a protected Frame'); END;
CREATE TRIGGER IF NOT EXISTS protect_system_frame_rename
BEFORE UPDATE OF name ON frames WHEN OLD.is_system = 1 AND NEW.name <> OLD.name
BEGIN SELECT RAISE(ABORT, 'Inbox is a protected Frame'); END;
)sql";

// Makes three triggers for a table; frames gets bump_vault_revision_frames_insert, _update and
// _delete. SQLite runs them per row, so an update of five rows raises the revision by five:
// compare it for change, not as a count of operations.
std::string bump_triggers(std::string_view table) {
  std::string out;
  for (auto [event, suffix] : {std::pair{"INSERT", "insert"}, std::pair{"UPDATE", "update"},
                               std::pair{"DELETE", "delete"}}) {
    out += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS bump_vault_revision_{0}_{1} AFTER {2} ON {0} "
        "BEGIN UPDATE vault_metadata SET revision = revision + 1 WHERE id = 1; END;\n",
        table, suffix, event);
  }
  return out;
}

// The check allows a single row, and the insert makes sure it exists; without it the bump triggers
// would update nothing and raise no error.
constexpr std::string_view kStep3 = R"sql(
CREATE TABLE IF NOT EXISTS vault_metadata (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  revision INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO vault_metadata (id, revision) VALUES (1, 0);
)sql";

// The last index turns the primary key of nibbet_tags round, so items can be found by tag as well
// as tags by item.
constexpr std::string_view kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS smart_frames (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  filter_json TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_smart_frames_sort_order ON smart_frames(sort_order, created_at);
CREATE INDEX IF NOT EXISTS idx_nibbets_filter_dates ON nibbets(deleted_at, captured_at);
CREATE INDEX IF NOT EXISTS idx_nibbets_filter_metadata ON nibbets(site_name, creator_name);
CREATE INDEX IF NOT EXISTS idx_assets_filter_media ON assets(mime_type, width, height, file_size);
CREATE INDEX IF NOT EXISTS idx_nibbet_tags_tag_nibbet ON nibbet_tags(tag_id, nibbet_id);
)sql";

// There is no IF NOT EXISTS here: the version check lets the step run once, and a second run would
// fail on the first added column. source_sha256 can't be NULL, so an asset without a hash is
// stored with empty text, and comparisons wrap the asset's hash in COALESCE to match. The colours
// hang on the asset, not on the palette row, so deleting that row alone leaves them.
constexpr std::string_view kStep5 = R"sql(
ALTER TABLE assets ADD COLUMN render_warnings_json TEXT;
ALTER TABLE vault_metadata ADD COLUMN palette_revision INTEGER NOT NULL DEFAULT 0;
CREATE TABLE asset_palettes (
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  algorithm_version INTEGER NOT NULL,
  source_sha256 TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('pending','processing','ready','empty','failed')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK(attempts >= 0),
  error_code TEXT,
  next_retry_at INTEGER,
  lease_token TEXT,
  lease_expires_at INTEGER,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_asset_palettes_jobs ON asset_palettes(status, next_retry_at, lease_expires_at);
CREATE TABLE asset_palette_colors (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  rank INTEGER NOT NULL CHECK(rank BETWEEN 0 AND 5),
  r INTEGER NOT NULL CHECK(r BETWEEN 0 AND 255),
  g INTEGER NOT NULL CHECK(g BETWEEN 0 AND 255),
  b INTEGER NOT NULL CHECK(b BETWEEN 0 AND 255),
  l REAL NOT NULL CHECK(l BETWEEN 0 AND 1),
  a REAL NOT NULL,
  lab_b REAL NOT NULL,
  coverage REAL NOT NULL CHECK(coverage > 0 AND coverage <= 1),
  PRIMARY KEY(asset_id, rank)
);
CREATE TABLE asset_preview_cache (
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL,
  tier INTEGER NOT NULL CHECK(tier IN (3200,4096)),
  relative_path TEXT NOT NULL UNIQUE,
  byte_size INTEGER NOT NULL CHECK(byte_size >= 0),
  last_access INTEGER NOT NULL,
  PRIMARY KEY(asset_id, fingerprint, tier)
);
CREATE INDEX idx_asset_preview_cache_lru ON asset_preview_cache(last_access);
)sql";

// The assets a palette batch may take, kept by triggers so that picking a
// batch reads an index instead of every asset: those whose palette is
// missing, of another algorithm or of other bytes (due at once), pending
// (due at their retry time, or at once) or processing (due when the lease
// runs out). Current ready, empty and failed palettes have no row. The
// triggers use SQLite's functions only, so every writer keeps the rows.
std::string palette_due_refill(std::string_view id) {
  // Deletes and works out anew, so an asset ends with one row or none. Pending with retry time 500
  // gives 500, without one 0; processing with a lease to 900 gives 900; a deleted asset gives no
  // row. The id is SQL text such as NEW.id, not a value. The algorithm version stands as a literal
  // in triggers stored in the database, so a new ALGORITHM_VERSION reaches them only through a
  // further step that makes them again.
  return fmt::format(
      "DELETE FROM palette_due WHERE asset_id = {0}; INSERT INTO palette_due (asset_id, due_at) "
      "SELECT a.id, CASE WHEN p.asset_id IS NULL OR p.algorithm_version <> 1 OR p.source_sha256 "
      "<> COALESCE(a.sha256, '') THEN 0 WHEN p.status = 'pending' THEN COALESCE(p.next_retry_at, "
      "0) ELSE p.lease_expires_at END FROM assets a LEFT JOIN asset_palettes p ON p.asset_id = "
      "a.id WHERE a.id = {0} AND (p.asset_id IS NULL OR p.algorithm_version <> 1 OR "
      "p.source_sha256 <> COALESCE(a.sha256, '') OR p.status = 'pending' OR (p.status = "
      "'processing' AND p.lease_expires_at IS NOT NULL));",
      id);
}

Status step6(db::Connection& conn) {
  // Serves both ways pick_due_assets reads: the table itself lies in asset id order, the index in
  // order of time.
  NIBBET_TRY(conn.execute(
      "CREATE TABLE palette_due (asset_id TEXT PRIMARY KEY, due_at INTEGER NOT NULL) WITHOUT "
      "ROWID; CREATE INDEX idx_palette_due_at ON palette_due(due_at, asset_id);"));
  // Fills the list for existing assets in one pass. Its cases must stay the same as in
  // palette_due_refill, or an asset would be listed differently until its next change.
  NIBBET_TRY(conn.execute(
      "INSERT INTO palette_due (asset_id, due_at) SELECT a.id, CASE WHEN p.asset_id IS NULL OR "
      "p.algorithm_version <> 1 OR p.source_sha256 <> COALESCE(a.sha256, '') THEN 0 WHEN "
      "p.status = 'pending' THEN COALESCE(p.next_retry_at, 0) ELSE p.lease_expires_at END FROM "
      "assets a LEFT JOIN asset_palettes p ON p.asset_id = a.id WHERE p.asset_id IS NULL OR "
      "p.algorithm_version <> 1 OR p.source_sha256 <> COALESCE(a.sha256, '') OR p.status = "
      "'pending' OR (p.status = 'processing' AND p.lease_expires_at IS NOT NULL) ORDER BY a.id"));
  std::string triggers;
  auto trigger = [&](std::string_view name, std::string_view event, const std::string& body) {
    triggers +=
        fmt::format("CREATE TRIGGER palette_due_{} AFTER {} BEGIN {} END;\n", name, event, body);
  };
  trigger("asset_insert", "INSERT ON assets", palette_due_refill("NEW.id"));
  trigger("asset_delete", "DELETE ON assets", "DELETE FROM palette_due WHERE asset_id = OLD.id;");
  // An update may change the id itself, so the row under the old id is dropped before the new one
  // is worked out.
  trigger("asset_update", "UPDATE OF id, sha256 ON assets",
          "DELETE FROM palette_due WHERE asset_id = OLD.id; " + palette_due_refill("NEW.id"));
  trigger("job_insert", "INSERT ON asset_palettes", palette_due_refill("NEW.asset_id"));
  trigger("job_delete", "DELETE ON asset_palettes", palette_due_refill("OLD.asset_id"));
  // Fires for the columns that decide when an asset is due, and attempts alone is not one. A claim
  // thus moves the asset to the end of its lease, and a publish takes it off the list. Old and new
  // id are both refilled in case asset_id changes.
  trigger("job_update",
          "UPDATE OF asset_id, algorithm_version, source_sha256, status, next_retry_at, "
          "lease_expires_at ON asset_palettes",
          palette_due_refill("OLD.asset_id") + " " + palette_due_refill("NEW.asset_id"));
  return conn.execute(triggers);
}

Status step1(db::Connection& conn) {
  NIBBET_TRY(conn.execute(kStep1));
  for (const char* column : {"asset_id", "deleted_at", "delete_after"}) {
    NIBBET_TRY(ensure_column(conn, "nibbets", column, "TEXT"));
  }
  NIBBET_TRY(conn.execute(kStep1Indexes));
  // Two items with the same hash give one asset, as the second insert is ignored, and both then
  // point to it. An item without a hash gets an asset under its own id.
  return conn.execute(kStep1Backfill);
}

Status step2(db::Connection& conn) {
  NIBBET_TRY(ensure_column(conn, "frames", "is_system", "INTEGER NOT NULL DEFAULT 0"));
  NIBBET_TRY(ensure_column(conn, "frames", "deleted_at", "TEXT"));
  NIBBET_TRY(ensure_column(conn, "frames", "delete_after", "TEXT"));
  NIBBET_TRY(ensure_column(conn, "frames", "trash_group_id", "TEXT"));
  NIBBET_TRY(conn.execute(kPendingDeletions));
  NIBBET_TRY(conn.execute(kStep2Blank));
  // Assets come before memberships because merging them can create new duplicates: two items in
  // one frame on assets A and B with equal hashes both point to A afterwards, and the next call
  // reduces them to one.
  NIBBET_TRY(canonicalize_duplicate_assets(conn));
  NIBBET_TRY(canonicalize_duplicate_memberships(conn));
  NIBBET_TRY(ensure_system_frame(conn));
  return conn.execute(kStep2Finish);
}

Status step3(db::Connection& conn) {
  NIBBET_TRY(conn.execute(kStep3));
  std::string triggers =
      bump_triggers("frames") + bump_triggers("nibbets") + bump_triggers("assets");
  return conn.execute(triggers);
}

Status step4(db::Connection& conn) {
  NIBBET_TRY(conn.execute(kStep4));
  return conn.execute(bump_triggers("smart_frames"));
}

Status step5(db::Connection& conn) {
  return conn.execute(kStep5);
}

using StepFn = Status (*)(db::Connection&);
// Entry 0 leads to version 1, so the position is the version and new steps go at the end.
// kCurrentVersion must not exceed the number of entries, or the loop would read past the array.
constexpr StepFn kSteps[] = {step1, step2, step3, step4, step5, step6};

}  // namespace

Result<std::int64_t> user_version(db::Connection& conn) {
  NIBBET_ASSIGN(auto v, conn.query_int64("PRAGMA user_version"));
  return v.value_or(0);
}

Status run_migrations(db::Connection& conn) {
  return run_migrations_up_to(conn, kCurrentVersion);
}

Status run_migrations_up_to(db::Connection& conn, std::int64_t last) {
  NIBBET_ASSIGN(std::int64_t version, user_version(conn));
  // No migration knows a negative version: running them all would write an
  // older version over the database.
  if (version < 0 || version > kCurrentVersion) {
    return fail(CoreError::unsupported_schema_version(version, kCurrentVersion));
  }
  // From version 4 with last at 6 this runs steps 5 and 6. If 6 fails, 5 stays committed and the
  // next start goes on from there. A last below the stored version does nothing; there is no way
  // down.
  for (std::int64_t target = 1; target <= std::min(last, kCurrentVersion); ++target) {
    if (target <= version) continue;
    NIBBET_TRY(conn.execute("BEGIN IMMEDIATE"));
    auto run_step = [&]() -> Status {
      // Another process may have migrated while we waited for the write lock:
      // look again now that we hold it, so no step runs twice.
      NIBBET_ASSIGN(std::int64_t current, user_version(conn));
      if (current < 0 || current > kCurrentVersion) {
        return fail(CoreError::unsupported_schema_version(current, kCurrentVersion));
      }
      if (current < target) {
        NIBBET_TRY(kSteps[target - 1](conn));
        NIBBET_TRY(conn.execute(fmt::format("PRAGMA user_version = {}", target)));
      }
      return conn.execute("COMMIT");
    };
    if (Status s = run_step(); !s) {
      // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail,
      // hence the test. The result of the rollback is dropped so that the caller gets the error
      // that caused it.
      if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
      return s;
    }
  }
  return {};
}

// SQLite has no ADD COLUMN IF NOT EXISTS, so the names in table_info are searched first. A
// definition with NOT NULL needs a default for the existing rows. The arguments become SQL text,
// so they must be fixed names, not input.
Status ensure_column(db::Connection& conn, std::string_view table, std::string_view column,
                     std::string_view definition) {
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare(fmt::format("PRAGMA table_info({})", table)));
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string name, stmt.text_at(1));
    if (name == column) return {};
  }
  return conn.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

// Settles on one frame: the one already marked, else one chosen from the existing frames, else a
// new Inbox. It needs the columns step2 adds first, and must run before the index that allows a
// single system frame.
Status ensure_system_frame(db::Connection& conn) {
  std::optional<std::string> chosen;
  {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare("SELECT id FROM frames WHERE is_system = 1 LIMIT 1"));
    NIBBET_ASSIGN(bool row, stmt.step());
    if (row) {
      NIBBET_ASSIGN(chosen, stmt.optional_text_at(0));
    }
  }
  if (!chosen) {
    // A frame called inbox in any letter case wins over the sort order: INBOX at place 3 beats Art
    // at place 0. Without such a name Art becomes the system frame and keeps its name.
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare("SELECT id FROM frames ORDER BY CASE WHEN lower(name) = 'inbox' "
                               "THEN 0 ELSE 1 END, sort_order ASC, created_at ASC LIMIT 1"));
    NIBBET_ASSIGN(bool row, stmt.step());
    if (row) {
      NIBBET_ASSIGN(chosen, stmt.optional_text_at(0));
    }
  }
  if (!chosen) {
    std::string id = ids::new_uuid_v4();
    std::string now = clock::now_rfc3339();
    NIBBET_TRY(conn.run(
        "INSERT INTO frames (id, parent_id, name, description, icon, sort_order, created_at, "
        "updated_at, is_system, deleted_at, delete_after, trash_group_id) "
        "VALUES (?1, NULL, 'Inbox', NULL, NULL, 0, ?2, ?2, 1, NULL, NULL, NULL)",
        id, now));
    chosen = id;
  }
  // Marks the chosen frame and clears the mark on the others in one statement, so several marked
  // frames become one. The chosen frame also leaves the trash, while the others keep their trash
  // state.
  return conn.run(
      "UPDATE frames SET "
      "is_system = CASE WHEN id = ?1 THEN 1 ELSE 0 END, "
      "deleted_at = CASE WHEN id = ?1 THEN NULL ELSE deleted_at END, "
      "delete_after = CASE WHEN id = ?1 THEN NULL ELSE delete_after END, "
      "trash_group_id = CASE WHEN id = ?1 THEN NULL ELSE trash_group_id END",
      *chosen);
}

// Of the assets with one hash the smallest id survives: a1, b2 and c3 become a1. Groups and losers
// are read in full before the first write, so no row changes under an open query.
Status canonicalize_duplicate_assets(db::Connection& conn) {
  struct Loser {
    std::string id;
    std::string survivor;
    std::vector<std::optional<std::string>> paths;
  };
  std::vector<std::pair<std::string, std::string>> groups;  // hash, survivor id
  {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare("SELECT sha256, MIN(id) FROM assets WHERE sha256 IS NOT NULL AND "
                               "sha256 <> '' GROUP BY sha256 HAVING COUNT(*) > 1"));
    for (;;) {
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) break;
      NIBBET_ASSIGN(std::string hash, stmt.text_at(0));
      NIBBET_ASSIGN(std::string survivor, stmt.text_at(1));
      groups.emplace_back(std::move(hash), std::move(survivor));
    }
  }
  std::vector<Loser> losers;
  for (const auto& [hash, survivor] : groups) {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare("SELECT id, original_path, thumbnail_path, preview_path FROM assets "
                               "WHERE sha256 = ?1 AND id <> ?2"));
    NIBBET_TRY(stmt.bind_all(hash, survivor));
    for (;;) {
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) break;
      Loser loser;
      NIBBET_ASSIGN(loser.id, stmt.text_at(0));
      loser.survivor = survivor;
      for (int c = 1; c <= 3; ++c) {
        NIBBET_ASSIGN(auto p, stmt.optional_text_at(c));
        loser.paths.push_back(std::move(p));
      }
      losers.push_back(std::move(loser));
    }
  }
  for (const Loser& loser : losers) {
    // The items must move first, since the foreign key refuses to delete an asset they still point
    // to.
    NIBBET_TRY(
        conn.run("UPDATE nibbets SET asset_id = ?1 WHERE asset_id = ?2", loser.survivor, loser.id));
    std::string now = clock::now_rfc3339();
    for (const auto& path : loser.paths) {
      if (!path || path->empty()) continue;
      // Old libraries sometimes stored both copies under one path, and an item
      // shows its own path where its asset has none: never queue a file that a
      // row we keep still shows.
      NIBBET_ASSIGN(
          auto still_named,
          conn.query_int64(
              "SELECT 1 WHERE EXISTS (SELECT 1 FROM assets WHERE id <> ?2 AND "
              "(original_path = ?1 OR thumbnail_path = ?1 OR preview_path = ?1)) "
              "OR EXISTS (SELECT 1 FROM nibbets n LEFT JOIN assets a ON a.id = n.asset_id "
              "WHERE (a.id IS NULL OR a.id <> ?2) AND "
              "(COALESCE(a.original_path, n.original_path) = ?1 OR "
              "COALESCE(a.thumbnail_path, n.thumbnail_path) = ?1 OR "
              "COALESCE(a.preview_path, n.preview_path) = ?1))",
              *path, loser.id));
      // Each loser is deleted before the next is looked at, so a shared file is queued with its
      // last owner. If b2 and c3 both name x.png and a1 does not, b2 skips it because c3 still
      // names it, and c3 then queues it.
      if (still_named) continue;
      NIBBET_TRY(conn.run(
          "INSERT OR IGNORE INTO pending_file_deletions (relative_path, created_at, updated_at, "
          "attempts, last_error) VALUES (?1, ?2, ?2, 0, NULL)",
          *path, now));
    }
    NIBBET_TRY(conn.run("DELETE FROM assets WHERE id = ?1", loser.id));
  }
  return {};
}

// Leaves one item for each frame and asset, as the unique index of step 2 demands. Items without
// an asset are left alone, as that index skips them too.
Status canonicalize_duplicate_memberships(db::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare("SELECT frame_id, asset_id FROM nibbets WHERE asset_id IS NOT NULL "
                               "GROUP BY frame_id, asset_id HAVING COUNT(*) > 1"));
    for (;;) {
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) break;
      NIBBET_ASSIGN(std::string frame, stmt.text_at(0));
      NIBBET_ASSIGN(std::string asset, stmt.text_at(1));
      pairs.emplace_back(std::move(frame), std::move(asset));
    }
  }
  for (const auto& [frame, asset] : pairs) {
    std::vector<std::string> ids;
    {
      // The first id is the one kept: a live item before a trashed one, then the earliest capture,
      // then the smaller id. A trashed item from January thus loses to a live one from February.
      NIBBET_ASSIGN(db::Statement stmt,
                    conn.prepare("SELECT id FROM nibbets WHERE frame_id = ?1 AND asset_id = ?2 "
                                 "ORDER BY CASE WHEN deleted_at IS NULL THEN 0 ELSE 1 END, "
                                 "captured_at ASC, id ASC"));
      NIBBET_TRY(stmt.bind_all(frame, asset));
      for (;;) {
        NIBBET_ASSIGN(bool row, stmt.step());
        if (!row) break;
        NIBBET_ASSIGN(std::string id, stmt.text_at(0));
        ids.push_back(std::move(id));
      }
    }
    for (std::size_t i = 1; i < ids.size(); ++i) {
      // Tags must be copied before the item goes, since deleting it removes its tag rows too. A
      // tag the kept item already has is ignored; the other fields of the dropped item, such as
      // its note, are not carried over.
      NIBBET_TRY(
          conn.run("INSERT OR IGNORE INTO nibbet_tags (nibbet_id, tag_id) "
                   "SELECT ?1, tag_id FROM nibbet_tags WHERE nibbet_id = ?2",
                   ids[0], ids[i]));
      NIBBET_TRY(conn.run("DELETE FROM nibbets WHERE id = ?1", ids[i]));
    }
  }
  return {};
}

}  // namespace nibbet::schema
