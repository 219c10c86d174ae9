// The deferred file clean-up queue: paths queued inside the transaction that
// deletes the rows naming them, files removed after the commit.

#include "nibbet/store/cleanup.hpp"

#include <unistd.h>
#include <cerrno>
#include <optional>

#include "checkpointer.hpp"
#include "nibbet/base/clock.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/store/store.hpp"
#include "nibbet/store/trash.hpp"

namespace nibbet {

namespace nibbets {

Status enqueue_cleanup_paths(db::Connection& conn, std::span<const std::string> paths) {
  std::string now = clock::now_rfc3339();
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare("INSERT OR IGNORE INTO pending_file_deletions (relative_path, "
                             "created_at, updated_at, attempts, last_error) VALUES (?1, ?2, ?2, 0, "
                             "NULL)"));
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    NIBBET_TRY(stmt.reset());
    NIBBET_TRY(stmt.bind_all(path, now));
    NIBBET_TRY(stmt.run());
  }
  return {};
}

Status enqueue_cleanup_paths(db::Connection& conn, std::string_view path) {
  std::string one(path);
  return enqueue_cleanup_paths(conn, std::span<const std::string>(&one, 1));
}

Status enqueue_nibbet_cleanup(db::Connection& conn, const Nibbet& nibbet) {
  std::vector<std::string> paths{nibbet.original_path, nibbet.thumbnail_path};
  if (nibbet.preview_path) paths.push_back(*nibbet.preview_path);
  return enqueue_cleanup_paths(conn, paths);
}

Result<bool> enqueue_orphan_asset_cleanup(db::Connection& conn, std::string_view asset_id) {
  NIBBET_ASSIGN(auto count,
                conn.query_int64("SELECT count(*) FROM nibbets WHERE asset_id = ?1", asset_id));
  if (count.value_or(0) > 0) return false;
  NIBBET_TRY(enqueue_asset_cleanup_and_delete(conn, asset_id));
  return true;
}

Status enqueue_asset_cleanup_and_delete(db::Connection& conn, std::string_view asset_id) {
  std::vector<std::string> paths;
  {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare("SELECT id, original_path, thumbnail_path, preview_path, mime_type, "
                               "width, height, file_size, sha256, perceptual_hash FROM assets "
                               "WHERE id = ?1"));
    NIBBET_TRY(stmt.bind(1, asset_id));
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) return {};
    NIBBET_ASSIGN(std::string original, stmt.text("original_path"));
    NIBBET_ASSIGN(std::string thumbnail, stmt.text("thumbnail_path"));
    NIBBET_ASSIGN(std::optional<std::string> preview, stmt.optional_text("preview_path"));
    paths.push_back(std::move(original));
    paths.push_back(std::move(thumbnail));
    if (preview) paths.push_back(std::move(*preview));
  }
  NIBBET_TRY(enqueue_cleanup_paths(conn, paths));

  NIBBET_ASSIGN(std::vector<std::string> cached,
                conn.query_texts(
                    "SELECT relative_path FROM asset_preview_cache WHERE asset_id = ?1", asset_id));
  NIBBET_TRY(enqueue_cleanup_paths(conn, cached));
  return conn.run("DELETE FROM assets WHERE id = ?1", asset_id);
}

}  // namespace nibbets

namespace {

// Queued paths that a row still names as a file it uses: the paths of an
// asset, a cached preview, or the own copies of a membership without an asset
// (and a membership's preview where its asset has none, which readers then
// show). Such a path was queued by mistake (for instance when two merged
// assets shared a file) and its file must stay. The asset parts visit the
// assets whose rowid lies between ?1 and ?2, so that a large library is
// looked through in steps.
constexpr std::string_view kStillNamedByAssets = R"sql(
SELECT q.relative_path FROM assets a CROSS JOIN pending_file_deletions q
  WHERE a.rowid BETWEEN ?1 AND ?2
    AND q.relative_path IN (a.original_path, a.thumbnail_path, a.preview_path)
UNION
SELECT q.relative_path FROM assets a CROSS JOIN nibbets n CROSS JOIN pending_file_deletions q
  WHERE a.rowid BETWEEN ?1 AND ?2 AND a.preview_path IS NULL AND n.asset_id = a.id
    AND q.relative_path = n.preview_path
)sql";

constexpr std::string_view kStillNamedOthers = R"sql(
SELECT q.relative_path FROM asset_preview_cache c CROSS JOIN pending_file_deletions q
  WHERE q.relative_path = c.relative_path
UNION
SELECT q.relative_path FROM nibbets n CROSS JOIN pending_file_deletions q
  WHERE n.asset_id IS NULL
    AND q.relative_path IN (n.original_path, n.thumbnail_path, n.preview_path)
)sql";

// How many paths one step of the run takes: two short holds of the lock
// (read, then settle) around the removals, which run unlocked.
constexpr std::int64_t kPathsPerStep = 512;
// How many assets one step of the look for still named paths visits: a
// step reads their rows, and 20,000 of a large library held the lock for
// most of a second.
constexpr std::int64_t kAssetsPerStep = 2'000;

// Drops the queued paths that a row still names, looking through the
// library in steps that each hold the lock briefly.
Status drop_still_named(const Store& core) {
  std::int64_t last = 0;
  {
    NIBBET_ASSIGN(ConnGuard conn, core.conn());
    NIBBET_ASSIGN(auto any,
                  conn->query_int64("SELECT EXISTS(SELECT 1 FROM pending_file_deletions)"));
    if (any.value_or(0) == 0) return {};
    NIBBET_ASSIGN(auto top, conn->query_int64("SELECT COALESCE(max(rowid), 0) FROM assets"));
    last = top.value_or(0);
  }
  auto drop = [](db::Connection& conn, const std::vector<std::string>& named) -> Status {
    if (named.empty()) return {};
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
    for (const std::string& path : named) {
      NIBBET_TRY(conn.run("DELETE FROM pending_file_deletions WHERE relative_path = ?1", path));
    }
    return tx.commit();
  };
  {
    NIBBET_ASSIGN(ConnGuard conn, core.conn());
    NIBBET_ASSIGN(std::vector<std::string> named, conn->query_texts(kStillNamedOthers));
    NIBBET_TRY(drop(*conn, named));
  }
  for (std::int64_t from = 0; from <= last; from += kAssetsPerStep) {
    // Other callers get their turn between the steps.
    trash::Pacer::pause();
    NIBBET_ASSIGN(ConnGuard conn, core.conn());
    NIBBET_ASSIGN(std::vector<std::string> named,
                  conn->query_texts(kStillNamedByAssets, from, from + kAssetsPerStep - 1));
    NIBBET_TRY(drop(*conn, named));
  }
  return {};
}

// Removes one file; a file that is not there counts as removed.
Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == ENOENT || err == ENOTDIR) return {};
  return fail(IoError::from_errno(err, path));
}

constexpr std::string_view kNamedByARow =
    "SELECT EXISTS(SELECT 1 FROM assets WHERE ?1 IN (original_path, thumbnail_path, "
    "preview_path)) OR EXISTS(SELECT 1 FROM nibbets WHERE ?1 IN (original_path, thumbnail_path, "
    "preview_path)) OR EXISTS(SELECT 1 FROM asset_preview_cache WHERE relative_path = ?1)";

// The library files a dead writer may have moved into place: those no row
// names were never committed and are queued for removal. Its transaction is
// over (a dead process commits nothing more), so what the rows say now holds.
Status settle_abandoned_targets(const Store& core, const std::vector<std::string>& targets) {
  if (targets.empty()) return {};
  NIBBET_ASSIGN(ConnGuard conn, core.conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
  std::vector<std::string> unnamed;
  for (const std::string& target : targets) {
    NIBBET_ASSIGN(auto named, conn->query_int64(kNamedByARow, target));
    if (!named || *named == 0) unnamed.push_back(target);
  }
  NIBBET_TRY(nibbets::enqueue_cleanup_paths(*conn, unnamed));
  return tx.commit();
}

}  // namespace

Result<FileCleanupReport> Store::retry_pending_file_cleanup() const {
  NIBBET_TRY(check_writes());
  // Staging areas of writers that died (in this process's past or in
  // another process) go first, so that their files are in this run's queue.
  // A live writer's area is locked and left alone.
  if (auto swept = storage::sweep_staging(paths_.temp(),
                                          [this](const std::vector<std::string>& targets) {
                                            return settle_abandoned_targets(*this, targets);
                                          });
      !swept) {
    logging::warn("abandoned staging folders could not be swept",
                  {{"error", swept.error().message()}});
  }
  NIBBET_TRY(drop_still_named(*this));

  // In steps, in the order the paths were queued. Each step reads its
  // paths as they are queued now (another operation of this process, or
  // the other process, may have settled some), removes the files unlocked
  // and then settles their rows. No writer ever gives a new row a path that
  // was queued (new files get new names, and stay in their staging area
  // until their row is stored), so a queued path is one no row will name
  // again.
  FileCleanupReport report;
  std::int64_t after = 0;
  // After an emptying, the queue holds the paths of every item it deleted,
  // and settling them is a bulk operation of its own: its commits leave the
  // WAL to a checkpointer, as the emptying's steps do, since a commit that
  // copies the WAL itself keeps this process's other callers waiting for
  // the whole copy.
  std::optional<trash::Checkpointer> checkpointer;
  int frames = 0;
  for (;;) {
    std::vector<std::pair<std::int64_t, std::string>> step;
    {
      NIBBET_ASSIGN(ConnGuard conn, this->conn());
      NIBBET_ASSIGN(db::Statement stmt,
                    conn->prepare("SELECT rowid, relative_path FROM pending_file_deletions WHERE "
                                  "rowid > ?1 ORDER BY rowid LIMIT ?2"));
      NIBBET_TRY(stmt.bind_all(after, kPathsPerStep));
      for (;;) {
        NIBBET_ASSIGN(bool row, stmt.step());
        if (!row) break;
        NIBBET_ASSIGN(std::int64_t rowid, stmt.int64_at(0));
        NIBBET_ASSIGN(std::string path, stmt.text_at(1));
        step.emplace_back(rowid, std::move(path));
      }
    }
    if (step.empty()) break;
    after = step.back().first;
    // The library may have been moved or found damaged since the last step.
    NIBBET_TRY(check_writes());
    json::ordered removed = json::ordered::array();
    std::vector<std::pair<std::string, std::string>> failed;  // path, error text
    for (auto& [rowid, relative] : step) {
      Status gone = [&]() -> Status {
        NIBBET_ASSIGN(std::filesystem::path absolute, paths_.resolve_relative_path(relative));
        return remove_file(absolute);
      }();
      if (gone) {
        removed.push_back(std::move(relative));
      } else {
        failed.emplace_back(std::move(relative), gone.error().message());
      }
    }
    // In a transaction of its own, so that the wait for the write lock
    // behind a bulk operation polls (see db::Transaction).
    if (!checkpointer && step.size() == static_cast<std::size_t>(kPathsPerStep)) {
      checkpointer.emplace(*this);
    }
    Status settled = [&]() -> Status {
      NIBBET_ASSIGN(ConnGuard conn, this->conn());
      NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
      if (checkpointer) conn->set_auto_checkpoint(false);
      Status written = [&]() -> Status {
        if (!removed.empty()) {
          NIBBET_TRY(conn->run(
              "DELETE FROM pending_file_deletions WHERE relative_path IN (SELECT value FROM "
              "json_each(?1))",
              removed.dump()));
        }
        const std::string now = clock::now_rfc3339();
        for (const auto& [relative, error] : failed) {
          NIBBET_TRY(conn->run(
              "UPDATE pending_file_deletions SET attempts = attempts + 1, last_error = ?1, "
              "updated_at = ?2 WHERE relative_path = ?3",
              error, now, relative));
        }
        return tx.commit();
      }();
      if (checkpointer) {
        conn->set_auto_checkpoint(true);
        frames = conn->wal_frames();
      }
      return written;
    }();
    NIBBET_TRY(settled);
    report.removed = saturating_add(report.removed, removed.size());
    report.deferred = saturating_add(report.deferred, failed.size());
    if (checkpointer) checkpointer->after_commit(frames);
  }
  if (checkpointer && frames > 0) checkpointer->finish();
  return report;
}

void Store::retry_cleanup_best_effort() const {
  if (auto report = retry_pending_file_cleanup(); !report) {
    logging::warn("Nibbet file cleanup was deferred", {{"error", report.error().message()}});
  }
}

}  // namespace nibbet
