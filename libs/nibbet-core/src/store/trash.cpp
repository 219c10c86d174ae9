// The item trash: trashing with a retention, restoring, deleting for good,
// emptying the trash and purging what has expired.

#include "nibbet/store/trash.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "checkpointer.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/store/cleanup.hpp"
#include "nibbet/store/frame_trash.hpp"
#include "nibbet/store/nibbets.hpp"
#include "nibbet/store/palette_index.hpp"
#include "nibbet/store/store.hpp"
#include "nibbet/store/write_gate.hpp"
#include "search_index.hpp"

namespace nibbet {

namespace trash {

namespace {

// 10000-01-01T00:00:00Z: the first instant a four-digit year cannot write.
constexpr std::int64_t kFirstUnwritableSecond = 253402300800;

}  // namespace

Result<Stamp> retention_stamp(clock::TimePoint now, std::uint32_t days) {
  using namespace std::chrono;
  auto secs = floor<seconds>(now);
  std::int64_t nanos = (now - secs).count();
  std::int64_t deadline = secs.time_since_epoch().count() + std::int64_t{days} * 86'400;
  if (deadline >= kFirstUnwritableSecond) {
    return fail(CoreError::invalid_input("Trash retention reaches past the year 9999"));
  }
  return Stamp{clock::rfc3339(now), clock::rfc3339(deadline, nanos)};
}

Result<Stamp> retention_stamp(std::uint32_t days) {
  return retention_stamp(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      days);
}

void Pacer::took(std::chrono::steady_clock::duration held, std::size_t rows) {
  if (rows < size_) return;  // a short last chunk says nothing about the rate
  const double seconds = std::chrono::duration<double>(held).count();
  const double wanted = std::chrono::duration<double>(target_).count();
  // At most doubling per chunk, so one quick chunk on an idle moment cannot
  // make the next one take long.
  double next = seconds > 0 ? static_cast<double>(rows) * wanted / seconds : 2.0 * size_;
  next = std::min(next, 2.0 * static_cast<double>(size_));
  size_ = std::clamp(static_cast<std::size_t>(next), min_, std::max(min_, kMax));
}

void Pacer::pause() {
  std::this_thread::sleep_for(kPause);
}

}  // namespace trash

namespace nibbets {

Status restore_nibbet_in_conn(db::Connection& conn, std::string_view id, const std::string& now) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare("SELECT frame_id, asset_id, deleted_at FROM nibbets WHERE id = ?1"));
  NIBBET_TRY(stmt.bind(1, id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return fail(CoreError::not_found("Nibbet"));
  NIBBET_ASSIGN(std::string frame_id, stmt.text("frame_id"));
  NIBBET_ASSIGN(std::optional<std::string> asset_id, stmt.optional_text("asset_id"));
  NIBBET_ASSIGN(std::optional<std::string> deleted_at, stmt.optional_text("deleted_at"));

  NIBBET_ASSIGN(
      auto frame_active,
      conn.query_int64("SELECT EXISTS(SELECT 1 FROM frames WHERE id = ?1 AND deleted_at IS NULL)",
                       frame_id));
  if (frame_active.value_or(0) == 0) {
    return fail(
        CoreError::invalid_input("restore the containing Frame before restoring this Nibbet"));
  }
  if (!deleted_at) return {};
  if (asset_id) {
    NIBBET_ASSIGN(db::Statement other,
                  conn.prepare("SELECT id FROM nibbets WHERE frame_id = ?1 AND asset_id = ?2 AND "
                               "id <> ?3 LIMIT 1"));
    NIBBET_TRY(other.bind_all(frame_id, *asset_id, id));
    NIBBET_ASSIGN(bool found, other.step());
    if (found) {
      NIBBET_ASSIGN(std::string existing, other.text_at(0));
      return fail(CoreError::restore_conflict(std::string(id), std::move(existing)));
    }
  }
  return conn.run(
      "UPDATE nibbets SET deleted_at = NULL, delete_after = NULL, updated_at = ?1 WHERE id = ?2",
      now, id);
}

Result<DeleteCounts> hard_delete_nibbets_in_conn(db::Connection& conn,
                                                 const std::vector<std::string_view>& ids) {
  DeleteCounts counts;
  for (std::string_view id : ids) {
    NIBBET_ASSIGN(std::optional<Nibbet> item, nibbet_by_id_in_conn(conn, id, true));
    if (!item) return fail(CoreError::not_found("Nibbet"));
    NIBBET_TRY(conn.run("DELETE FROM nibbets WHERE id = ?1", id));
    if (item->asset_id) {
      NIBBET_ASSIGN(bool removed, enqueue_orphan_asset_cleanup(conn, *item->asset_id));
      if (removed) counts.assets = saturating_add(counts.assets, 1);
    } else {
      NIBBET_TRY(enqueue_nibbet_cleanup(conn, *item));
    }
  }
  counts.nibbets = ids.size();
  return counts;
}

namespace {

constexpr std::string_view kChunk = "SELECT value FROM json_each(?1)";

}  // namespace

Result<DeleteCounts> delete_item_rows(db::Connection& conn, const std::string& rowids_json) {
  const std::string now = clock::now_rfc3339();
  const std::string chunk(kChunk);
  // The assets that may be left without memberships, before their items go.
  NIBBET_ASSIGN(std::vector<std::string> assets,
                conn.query_texts("SELECT DISTINCT asset_id FROM nibbets WHERE rowid IN (" + chunk +
                                     ") AND asset_id IS NOT NULL",
                                 rowids_json));
  // Items without an asset name their own files.
  NIBBET_ASSIGN(auto legacy,
                conn.query_int64("SELECT EXISTS(SELECT 1 FROM nibbets WHERE rowid IN (" + chunk +
                                     ") AND asset_id IS NULL)",
                                 rowids_json));
  if (legacy.value_or(0) != 0) {
    NIBBET_TRY(conn.run(
        "INSERT OR IGNORE INTO pending_file_deletions (relative_path, created_at, updated_at, "
        "attempts, last_error) SELECT path, ?2, ?2, 0, NULL FROM (SELECT original_path AS path "
        "FROM "
        "nibbets WHERE rowid IN (" +
            chunk +
            ") AND asset_id IS NULL UNION ALL SELECT thumbnail_path FROM nibbets WHERE rowid IN (" +
            chunk +
            ") AND asset_id IS NULL UNION ALL SELECT preview_path FROM nibbets WHERE rowid IN (" +
            chunk + ") AND asset_id IS NULL) WHERE path IS NOT NULL AND path <> ''",
        rowids_json, now));
  }
  // The search index's entries go in one statement first, so that the
  // trigger of each item finds nothing left to do: deleted one by one, each
  // writes a segment of its own into the index.
  NIBBET_TRY(conn.run(fmt::format("DELETE FROM {} WHERE rowid IN ({})", kSearchTable, chunk),
                      rowids_json));
  NIBBET_TRY(conn.run("DELETE FROM nibbets WHERE rowid IN (" + chunk + ")", rowids_json));
  DeleteCounts counts;
  counts.nibbets = static_cast<std::uint64_t>(conn.changes());
  if (assets.empty()) return counts;
  json::ordered candidates = json::ordered::array();
  for (std::string& id : assets) candidates.push_back(std::move(id));
  NIBBET_ASSIGN(
      std::vector<std::string> orphans,
      conn.query_texts(chunk + " WHERE NOT EXISTS (SELECT 1 FROM nibbets WHERE asset_id = "
                               "json_each.value)",
                       candidates.dump()));
  if (orphans.empty()) return counts;
  json::ordered gone = json::ordered::array();
  for (std::string& id : orphans) gone.push_back(std::move(id));
  const std::string gone_json = gone.dump();
  NIBBET_TRY(conn.run(
      "INSERT OR IGNORE INTO pending_file_deletions (relative_path, created_at, updated_at, "
      "attempts, last_error) SELECT path, ?2, ?2, 0, NULL FROM (SELECT original_path AS path FROM "
      "assets WHERE id IN (" +
          chunk + ") UNION ALL SELECT thumbnail_path FROM assets WHERE id IN (" + chunk +
          ") UNION ALL SELECT preview_path FROM assets WHERE id IN (" + chunk +
          ") UNION ALL SELECT relative_path FROM asset_preview_cache WHERE asset_id IN (" + chunk +
          ")) WHERE path IS NOT NULL AND path <> ''",
      gone_json, now));
  // Palette and preview cache rows go with their asset; the colour index's
  // rows in one statement first, as for the search index.
  // (Until the opening's deferred build has made it, the index is a view;
  // while it fills, the view hides the table on this connection.)
  NIBBET_ASSIGN(auto indexed, conn.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE "
                                               "type = 'table' AND name = ?1)",
                                               kPaletteSearchColors));
  if (indexed.value_or(0) != 0) {
    NIBBET_TRY(conn.run(
        fmt::format("DELETE FROM main.{} WHERE asset_id IN ({})", kPaletteSearchColors, chunk),
        gone_json));
  }
  NIBBET_TRY(conn.run("DELETE FROM assets WHERE id IN (" + chunk + ")", gone_json));
  counts.assets = gone.size();
  return counts;
}

namespace {

std::vector<std::string_view> views_of(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

}  // namespace

Result<DeleteCounts> hard_delete_trashed_nibbets_in_conn(db::Connection& conn) {
  NIBBET_ASSIGN(std::vector<std::string> ids,
                conn.query_texts("SELECT id FROM nibbets WHERE deleted_at IS NOT NULL"));
  return hard_delete_nibbets_in_conn(conn, views_of(ids));
}

}  // namespace nibbets

namespace {

Result<std::vector<std::string>> expired_frame_heads(db::Connection& conn, const std::string& now) {
  return conn.query_texts(
      "SELECT id FROM frames WHERE deleted_at IS NOT NULL AND delete_after IS NOT NULL AND "
      "delete_after <= ?1 AND is_system = 0 AND (trash_group_id IS NULL OR trash_group_id = id) "
      "ORDER BY deleted_at ASC, id ASC",
      now);
}

}  // namespace

Status Store::delete_nibbet_with_policy(const std::string& id,
                                        std::optional<std::uint32_t> retention_days) const {
  NIBBET_TRY(delete_nibbets_with_policy({id}, retention_days));
  return {};
}

namespace {

using Steady = std::chrono::steady_clock;
using Ids = std::vector<std::string_view>;

// The transactions of one bulk operation. Each step holds the connection
// and SQLite's write lock for about the pacer's kHold, and between two
// steps both are free for a moment, in which a caller of this process or a
// writer of another connection gets in (theirs wait by polling, see
// db::Transaction). A step's commit does not checkpoint, which syncs both
// files and took up to seconds on a busy disk while the connection was
// held; the operation's own checkpointer copies the WAL meanwhile.
class Steps {
 public:
  explicit Steps(const Store& core) : core_(core), checkpointer_(core) {}
  // What the steps left in the WAL is copied here, with nothing held,
  // rather than by the next commit of the connection, under its lock.
  ~Steps() {
    if (frames_ > 0) checkpointer_.finish();
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  // The rows of the next chunk.
  std::size_t size() const { return pacer_.size(); }

  // One transaction: `chunk` runs between BEGIN IMMEDIATE and COMMIT under
  // the connection lock, once or more, and answers how many rows it
  // handled, at most size(); fewer end the step, as there is no more to do
  // for now. The step takes another chunk while the last one's time and the
  // last commit's still fit in kHold (waiting for the lock does not count),
  // and at most twice the rows of the step before. Answers the rows of the
  // step.
  Result<std::size_t> step(const std::function<Result<std::size_t>(db::Connection&)>& chunk) {
    NIBBET_ASSIGN(ConnGuard conn, core_.conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    const auto start = Steady::now();
    conn->set_auto_checkpoint(false);
    Result<std::size_t> rows = [&]() -> Result<std::size_t> {
      std::size_t total = 0;
      for (;;) {
        const std::size_t wanted = pacer_.size();
        const auto from = Steady::now();
        NIBBET_ASSIGN(std::size_t n, chunk(*conn));
        const auto now = Steady::now();
        pacer_.took(now - from, n);
        total += n;
        if (n < wanted || total + pacer_.size() > 2 * last_rows_) break;
        if (now - start + (now - from) + commit_ > trash::Pacer::kHold) break;
      }
      const auto committing = Steady::now();
      NIBBET_TRY(tx.commit());
      commit_ = Steady::now() - committing;
      return total;
    }();
    conn->set_auto_checkpoint(true);
    if (!rows) return rows;
    frames_ = conn->wal_frames();
    last_rows_ = std::max(*rows, pacer_.size());
    return rows;
  }

  // Between two steps, with nothing held.
  void between() {
    checkpointer_.after_commit(frames_);
    trash::Pacer::pause();
  }

 private:
  const Store& core_;
  trash::Pacer pacer_;
  std::size_t last_rows_ = 0;
  Steady::duration commit_{};
  int frames_ = 0;
  trash::Checkpointer checkpointer_;
};

class Reporter {
 public:
  Reporter(const BulkProgressFn& fn, std::uint64_t total) : fn_(fn), seen_{0, total} {}
  void add(std::uint64_t n) {
    seen_.done += n;
    seen_.total = std::max(seen_.total, seen_.done);
    if (fn_) fn_(seen_);
  }

 private:
  const BulkProgressFn& fn_;
  BulkProgress seen_;
};

std::string json_texts(const Ids& ids, std::size_t from, std::size_t n) {
  json::ordered out = json::ordered::array();
  for (std::size_t i = from; i < from + n; ++i) out.push_back(std::string(ids[i]));
  return out.dump();
}

// Runs `check` over the ids in paced reads, each under its own hold of the
// lock: a batch that would fail fails before anything is written.
Status check_in_steps(
    const Store& core, const Ids& ids,
    const std::function<Status(db::Connection&, const std::string&, std::size_t)>& check) {
  trash::Pacer pacer;
  for (std::size_t next = 0; next < ids.size();) {
    const std::size_t n = std::min(pacer.size(), ids.size() - next);
    {
      NIBBET_ASSIGN(ConnGuard conn, core.conn());
      const auto start = Steady::now();
      NIBBET_TRY(check(*conn, json_texts(ids, next, n), n));
      pacer.took(Steady::now() - start, n);
    }
    next += n;
    if (next < ids.size()) trash::Pacer::pause();
  }
  return {};
}

// Applies `apply` to the ids in paced transactions. `apply` answers what
// puts its step's rows back as they were; when a later step fails, the
// steps already committed are put back, newest first, so that the batch
// ends applied entirely or not at all.
Status apply_in_steps(const Store& core, const Ids& ids, const BulkProgressFn& progress,
                      const std::function<Result<std::string>(db::Connection&, const std::string&,
                                                              std::size_t)>& apply,
                      const std::function<Status(db::Connection&, const std::string&)>& undo) {
  Steps steps(core);
  Reporter reporter(progress, ids.size());
  std::vector<std::string> undos;
  Status applied = [&]() -> Status {
    for (std::size_t next = 0; next < ids.size();) {
      // The undos of a step count once it committed.
      std::vector<std::string> backs;
      std::size_t taken = next;
      NIBBET_TRY(steps.step([&](db::Connection& conn) -> Result<std::size_t> {
        const std::size_t n = std::min(steps.size(), ids.size() - taken);
        if (n == 0) return std::size_t{0};
        NIBBET_ASSIGN(std::string back, apply(conn, json_texts(ids, taken, n), n));
        backs.push_back(std::move(back));
        taken += n;
        return n;
      }));
      for (std::string& back : backs) undos.push_back(std::move(back));
      reporter.add(taken - next);
      next = taken;
      if (next < ids.size()) steps.between();
    }
    return {};
  }();
  if (applied) return {};
  for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
    steps.between();
    auto undone = steps.step([&](db::Connection& conn) -> Result<std::size_t> {
      NIBBET_TRY(undo(conn, *it));
      return 0;
    });
    if (!undone) {
      logging::warn("a failed bulk change could not be fully undone",
                    {{"error", undone.error().message()}});
      break;
    }
  }
  return applied;
}

constexpr std::string_view kIdsIn = "id IN (SELECT value FROM json_each(?1))";

// The ids of the chunk drive the statements that take it: `+` keeps the
// indexes on deleted_at and delete_after out of the plan, which would
// otherwise walk every active item of the library for each step.
constexpr std::string_view kStillActive = "+deleted_at IS NULL";

Status check_active(db::Connection& conn, const std::string& chunk, std::size_t n) {
  NIBBET_ASSIGN(auto active,
                conn.query_int64(fmt::format("SELECT count(*) FROM nibbets WHERE {} AND {}", kIdsIn,
                                             kStillActive),
                                 chunk));
  if (static_cast<std::size_t>(active.value_or(0)) != n) {
    return fail(CoreError::not_found("Active Nibbet"));
  }
  return {};
}

Result<std::string> one_text(db::Connection& conn, std::string_view sql, const std::string& bound) {
  NIBBET_ASSIGN(db::Statement stmt, conn.one_row(sql, bound));
  return stmt.text_at(0);
}

// The rows to restore of one chunk, or the first failure among them in the
// order of the ids, as restoring them one by one would meet it.
struct RestorePlan {
  json::ordered trashed = json::ordered::array();
  // [id, deleted_at, delete_after, updated_at] of each, to put back.
  json::ordered before = json::ordered::array();
};

Result<RestorePlan> plan_restore(db::Connection& conn, const std::string& chunk) {
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn.prepare("SELECT j.value, n.id IS NOT NULL, EXISTS(SELECT 1 FROM frames f WHERE f.id = "
                   "n.frame_id AND f.deleted_at IS NULL), n.deleted_at IS NOT NULL, CASE WHEN "
                   "n.deleted_at IS NOT NULL AND n.asset_id IS NOT NULL THEN (SELECT o.id FROM "
                   "nibbets o WHERE o.frame_id = n.frame_id AND o.asset_id = n.asset_id AND o.id "
                   "<> n.id LIMIT 1) END, n.deleted_at, n.delete_after, n.updated_at FROM "
                   "json_each(?1) j LEFT JOIN nibbets n ON n.id = j.value ORDER BY j.key"));
  NIBBET_TRY(stmt.bind(1, chunk));
  RestorePlan plan;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string id, stmt.text_at(0));
    NIBBET_ASSIGN(std::int64_t found, stmt.int64_at(1));
    if (found == 0) return fail(CoreError::not_found("Nibbet"));
    NIBBET_ASSIGN(std::int64_t frame_active, stmt.int64_at(2));
    if (frame_active == 0) {
      return fail(
          CoreError::invalid_input("restore the containing Frame before restoring this Nibbet"));
    }
    NIBBET_ASSIGN(std::int64_t trashed, stmt.int64_at(3));
    if (trashed == 0) continue;
    NIBBET_ASSIGN(std::optional<std::string> conflict, stmt.optional_text_at(4));
    if (conflict) return fail(CoreError::restore_conflict(id, std::move(*conflict)));
    json::ordered before = json::ordered::array();
    before.push_back(id);
    for (int column = 5; column <= 7; ++column) {
      NIBBET_ASSIGN(std::optional<std::string> value, stmt.optional_text_at(column));
      before.push_back(value ? json::ordered(*value) : json::ordered(nullptr));
    }
    plan.before.push_back(std::move(before));
    plan.trashed.push_back(std::move(id));
  }
  return plan;
}

}  // namespace

Result<std::uint64_t> Store::delete_nibbets_with_policy(const std::vector<std::string>& ids,
                                                        std::optional<std::uint32_t> retention_days,
                                                        const BulkProgressFn& progress) const {
  NIBBET_TRY(check_writes());
  std::vector<std::string_view> unique = nibbets::unique_nibbet_ids(ids);
  if (unique.empty()) return std::uint64_t{0};
  if (retention_days && *retention_days > 0) {
    NIBBET_ASSIGN(trash::Stamp stamp, trash::retention_stamp(*retention_days));
    if (unique.size() > trash::Pacer::kFirst) {
      NIBBET_TRY(check_in_steps(*this, unique, check_active));
    }
    NIBBET_TRY(apply_in_steps(
        *this, unique, progress,
        [&](db::Connection& conn, const std::string& chunk, std::size_t n) -> Result<std::string> {
          NIBBET_ASSIGN(std::string before,
                        one_text(conn,
                                 fmt::format("SELECT json_group_array(json_array(id, updated_at, "
                                             "delete_after)) FROM nibbets WHERE {} AND {}",
                                             kIdsIn, kStillActive),
                                 chunk));
          NIBBET_TRY(conn.run(fmt::format("UPDATE nibbets SET deleted_at = ?2, delete_after = ?3, "
                                          "updated_at = ?2 WHERE {} AND {}",
                                          kIdsIn, kStillActive),
                              chunk, stamp.now, stamp.delete_after));
          if (static_cast<std::size_t>(conn.changes()) != n) {
            return fail(CoreError::not_found("Active Nibbet"));
          }
          return before;
        },
        [&](db::Connection& conn, const std::string& before) {
          return conn.run(
              "UPDATE nibbets SET deleted_at = NULL, delete_after = j.value ->> 2, updated_at = "
              "j.value ->> 1 FROM json_each(?1) AS j WHERE nibbets.id = j.value ->> 0 AND "
              "+nibbets.deleted_at = ?2 AND +nibbets.delete_after = ?3",
              before, stamp.now, stamp.delete_after);
        }));
    return static_cast<std::uint64_t>(unique.size());
  }
  auto freeing = write_gate().freeing();
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    NIBBET_TRY(nibbets::hard_delete_nibbets_in_conn(*conn, unique));
    NIBBET_TRY(tx.commit());
  }
  retry_cleanup_best_effort();
  return static_cast<std::uint64_t>(unique.size());
}

Status Store::delete_nibbet_everywhere_with_policy(
    const std::string& id, std::optional<std::uint32_t> retention_days) const {
  NIBBET_TRY(check_writes());
  if (!retention_days || *retention_days == 0) return delete_nibbet_everywhere(id);
  NIBBET_ASSIGN(trash::Stamp stamp, trash::retention_stamp(*retention_days));
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
  NIBBET_ASSIGN(std::optional<Nibbet> item, nibbets::nibbet_by_id_in_conn(*conn, id, true));
  if (!item) return fail(CoreError::not_found("Nibbet"));
  if (item->asset_id) {
    NIBBET_TRY(conn->run(
        "UPDATE nibbets SET deleted_at = ?1, delete_after = ?2, updated_at = ?1 WHERE asset_id = "
        "?3 AND deleted_at IS NULL",
        stamp.now, stamp.delete_after, *item->asset_id));
  } else {
    NIBBET_TRY(conn->run(
        "UPDATE nibbets SET deleted_at = ?1, delete_after = ?2, updated_at = ?1 WHERE id = ?3 "
        "AND deleted_at IS NULL",
        stamp.now, stamp.delete_after, item->id));
  }
  if (conn->changes() == 0) return fail(CoreError::not_found("Active Nibbet"));
  return tx.commit();
}

Status Store::delete_nibbet_everywhere(const std::string& id) const {
  NIBBET_TRY(check_writes());
  auto freeing = write_gate().freeing();
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    NIBBET_ASSIGN(std::optional<Nibbet> item, nibbets::nibbet_by_id_in_conn(*conn, id, true));
    if (!item) return fail(CoreError::not_found("Nibbet"));
    if (item->asset_id) {
      NIBBET_TRY(conn->run("DELETE FROM nibbets WHERE asset_id = ?1", *item->asset_id));
      NIBBET_TRY(nibbets::enqueue_asset_cleanup_and_delete(*conn, *item->asset_id));
    } else {
      NIBBET_TRY(conn->run("DELETE FROM nibbets WHERE id = ?1", item->id));
      NIBBET_TRY(nibbets::enqueue_nibbet_cleanup(*conn, *item));
    }
    NIBBET_TRY(tx.commit());
  }
  retry_cleanup_best_effort();
  return {};
}

Result<std::uint64_t> Store::restore_nibbets(const std::vector<std::string>& ids,
                                             const BulkProgressFn& progress) const {
  NIBBET_TRY(check_writes());
  std::vector<std::string_view> unique = nibbets::unique_nibbet_ids(ids);
  if (unique.empty()) return std::uint64_t{0};
  if (unique.size() > trash::Pacer::kFirst) {
    NIBBET_TRY(check_in_steps(
        *this, unique, [](db::Connection& conn, const std::string& chunk, std::size_t) -> Status {
          NIBBET_TRY(plan_restore(conn, chunk));
          return {};
        }));
  }
  const std::string now = clock::now_rfc3339();
  NIBBET_TRY(apply_in_steps(
      *this, unique, progress,
      [&](db::Connection& conn, const std::string& chunk, std::size_t) -> Result<std::string> {
        NIBBET_ASSIGN(RestorePlan plan, plan_restore(conn, chunk));
        if (!plan.trashed.empty()) {
          NIBBET_TRY(conn.run(fmt::format("UPDATE nibbets SET deleted_at = NULL, delete_after = "
                                          "NULL, updated_at = ?2 WHERE {}",
                                          kIdsIn),
                              plan.trashed.dump(), now));
        }
        return plan.before.dump();
      },
      [&](db::Connection& conn, const std::string& before) {
        return conn.run(
            "UPDATE nibbets SET deleted_at = j.value ->> 1, delete_after = j.value ->> 2, "
            "updated_at = j.value ->> 3 FROM json_each(?1) AS j WHERE nibbets.id = j.value ->> 0 "
            "AND +nibbets.deleted_at IS NULL AND +nibbets.updated_at = ?2",
            before, now);
      }));
  return static_cast<std::uint64_t>(unique.size());
}

Result<Nibbet> Store::restore_nibbet(const std::string& id) const {
  NIBBET_TRY(restore_nibbets({id}));
  return get_nibbet_any(id, false);
}

namespace {

// What one freeing deletes for good: the trashed items a statement picks
// (at most ?1 of them a step, ?2 bound to `now`), then the trashed frame
// groups headed by `tops`, each with everything below it, as long as the
// head is still in the trash and, where `still_due` is set, still due (a
// group restored or trashed anew meanwhile stays).
struct Freeing {
  std::string pick_items;
  // What of it was in the trash when the operation began, in rowid order
  // (see free_in_steps); still in the trash when its step comes, and
  // picked by `recheck` (?1 the step's rowids, ?2 bound to `now`).
  std::vector<std::int64_t> listed;
  std::string recheck;
  std::string now;
  std::vector<std::string> tops;
  std::function<Result<bool>(db::Connection&, const std::string&)> still_due;
};

// The step's listed rowids (?1) that are still to free.
constexpr std::string_view kRecheck =
    "SELECT json_group_array(rowid) FROM nibbets WHERE rowid IN (SELECT value FROM json_each(?1)) "
    "AND ";

// The rowids `sql` selects, in rowid order; read from whichever index the
// condition takes, and sorted here.
template <class... Args>
Result<std::vector<std::int64_t>> listed_rowids(db::Connection& conn, const std::string& sql,
                                                const Args&... args) {
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql));
  NIBBET_TRY(stmt.bind_all(args...));
  std::vector<std::int64_t> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::int64_t rowid, stmt.int64_at(0));
    out.push_back(rowid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Short transactions, each whole: rows and the queued paths of their files
// commit together, so an interruption leaves the rest in the trash and
// loses no file that a row still names.
Status free_in_steps(const Store& core, const Freeing& what, Reporter& reporter,
                     PurgeReport& report) {
  Steps steps(core);
  // The listed items go in rowid order, neighbours together: a step then
  // shares the pages of the item and key tables and of the indexes that
  // order rows by rowid within equal keys, which in the trash's own order
  // (by trash time and id) each row of a step dirtied apart. Those trashed
  // meanwhile are picked after, as they come.
  std::size_t next = 0;
  for (;;) {
    nibbets::DeleteCounts counts;
    std::size_t taken = next;
    NIBBET_ASSIGN(std::size_t rows, steps.step([&](db::Connection& conn) -> Result<std::size_t> {
      const bool listed = taken < what.listed.size();
      const std::size_t n = listed ? std::min(steps.size(), what.listed.size() - taken) : 0;
      std::string sql = "SELECT json_group_array(rowid) FROM (" + what.pick_items + ")";
      if (listed) sql = what.recheck;
      NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql));
      if (listed) {
        json::ordered chunk = json::ordered::array();
        for (std::size_t i = taken; i < taken + n; ++i) chunk.push_back(what.listed[i]);
        NIBBET_TRY(stmt.bind(1, chunk.dump()));
      } else {
        NIBBET_TRY(stmt.bind(1, static_cast<std::int64_t>(steps.size())));
      }
      if (sqlite3_bind_parameter_count(stmt.raw()) > 1) NIBBET_TRY(stmt.bind(2, what.now));
      NIBBET_TRY(stmt.expect_row());
      NIBBET_ASSIGN(std::string rowids, stmt.text_at(0));
      stmt = db::Statement();
      NIBBET_ASSIGN(nibbets::DeleteCounts chunk, nibbets::delete_item_rows(conn, rowids));
      counts.nibbets = saturating_add(counts.nibbets, chunk.nibbets);
      counts.assets = saturating_add(counts.assets, chunk.assets);
      taken += n;
      // A listed chunk counts the entries it passed, restored ones too.
      return listed ? n : static_cast<std::size_t>(chunk.nibbets);
    }));
    if (rows == 0) break;
    next = taken;
    report.nibbets = saturating_add(report.nibbets, counts.nibbets);
    report.assets = saturating_add(report.assets, counts.assets);
    reporter.add(rows);
    steps.between();
  }
  for (const std::string& top : what.tops) {
    for (bool finished = false; !finished;) {
      frames::DeleteCounts counts;
      std::uint64_t items = 0;
      NIBBET_TRY(steps.step([&](db::Connection& conn) -> Result<std::size_t> {
        if (what.still_due) {
          NIBBET_ASSIGN(bool due, what.still_due(conn, top));
          if (!due) {
            finished = true;
            return std::size_t{0};
          }
        }
        NIBBET_ASSIGN(frames::FrameStep step,
                      frames::delete_trashed_frame_step(conn, top, steps.size()));
        counts.frames = saturating_add(counts.frames, step.counts.frames);
        counts.assets = saturating_add(counts.assets, step.counts.assets);
        items = saturating_add(items, step.items);
        finished = step.finished;
        // A finished group ends the step.
        return finished ? std::size_t{0} : static_cast<std::size_t>(step.items);
      }));
      report.frames = saturating_add(report.frames, counts.frames);
      report.assets = saturating_add(report.assets, counts.assets);
      reporter.add(items);
      steps.between();
    }
  }
  return {};
}

// Frees what `what` names, then removes the files of what went: the one
// place where they are removed, after the commits that queued them; what is
// left stays queued for a later run.
Result<PurgeReport> free_trash(const Store& core, const Freeing& what, std::uint64_t total,
                               const BulkProgressFn& progress, std::string_view deferred) {
  PurgeReport report;
  Reporter reporter(progress, total);
  // Nothing to free (the opening's purge, mostly) starts no steps.
  const bool work = total > 0 || !what.tops.empty();
  if (Status deleted = work ? free_in_steps(core, what, reporter, report) : Status{}; !deleted) {
    core.retry_cleanup_best_effort();
    return fail(deleted.error());
  }
  if (auto cleanup = core.retry_pending_file_cleanup(); cleanup) {
    report.cleanup = *cleanup;
  } else {
    logging::warn(deferred, {{"error", cleanup.error().message()}});
  }
  return report;
}

}  // namespace

Result<PurgeReport> Store::empty_trash(const BulkProgressFn& progress) const {
  NIBBET_TRY(check_writes());
  auto freeing = write_gate().freeing();
  // What there is to do, for the progress: trashed items, then the other
  // items of the trashed frames.
  Freeing what;
  what.pick_items = "SELECT rowid FROM nibbets WHERE deleted_at IS NOT NULL LIMIT ?1";
  what.recheck = std::string(kRecheck) + "deleted_at IS NOT NULL";
  std::uint64_t total = 0;
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx,
                  db::Transaction::begin(*conn, db::Transaction::Mode::Deferred));
    NIBBET_ASSIGN(what.listed,
                  listed_rowids(*conn, "SELECT rowid FROM nibbets WHERE deleted_at IS NOT NULL"));
    total = what.listed.size();
    NIBBET_ASSIGN(what.tops, frames::topmost_trashed_frames(*conn));
    for (const std::string& top : what.tops) {
      NIBBET_ASSIGN(std::uint64_t below, frames::active_items_below(*conn, top));
      total = saturating_add(total, below);
    }
    NIBBET_TRY(tx.commit());
  }
  return free_trash(*this, what, total, progress,
                    "Nibbet file cleanup was deferred after emptying Trash");
}

Result<PurgeReport> Store::purge_expired_trash(const BulkProgressFn& progress) const {
  NIBBET_TRY(check_writes());
  auto freeing = write_gate().freeing();
  // What has expired by now: trashed items, then frame groups, which go
  // only through their head.
  Freeing what;
  what.now = clock::now_rfc3339();
  constexpr std::string_view kExpired =
      "deleted_at IS NOT NULL AND delete_after IS NOT NULL AND delete_after <= ?2";
  what.pick_items = fmt::format("SELECT rowid FROM nibbets WHERE {} LIMIT ?1", kExpired);
  what.recheck = std::string(kRecheck) + std::string(kExpired);
  what.still_due = [&what](db::Connection& conn, const std::string& head) -> Result<bool> {
    NIBBET_ASSIGN(auto due, conn.query_int64("SELECT EXISTS(SELECT 1 FROM frames WHERE id = ?1 "
                                             "AND deleted_at IS NOT NULL AND delete_after IS NOT "
                                             "NULL AND delete_after <= ?2)",
                                             head, what.now));
    return due.value_or(0) != 0;
  };
  std::uint64_t total = 0;
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx,
                  db::Transaction::begin(*conn, db::Transaction::Mode::Deferred));
    NIBBET_ASSIGN(what.listed,
                  listed_rowids(*conn,
                                "SELECT rowid FROM nibbets WHERE deleted_at IS NOT NULL AND "
                                "delete_after IS NOT NULL AND delete_after <= ?1",
                                what.now));
    total = what.listed.size();
    NIBBET_ASSIGN(what.tops, expired_frame_heads(*conn, what.now));
    for (const std::string& head : what.tops) {
      NIBBET_ASSIGN(std::uint64_t below, frames::active_items_below(*conn, head));
      total = saturating_add(total, below);
    }
    NIBBET_TRY(tx.commit());
  }
  return free_trash(*this, what, total, progress,
                    "Nibbet file cleanup was deferred after purging expired Trash");
}

}  // namespace nibbet
