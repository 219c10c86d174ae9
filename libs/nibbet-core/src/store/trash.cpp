// The item trash: trashing with a retention, restoring, deleting for good,
// emptying the trash and purging what has expired.

#include "nibbet/store/trash.hpp"

#include <ctime>

#include <fmt/format.h>

#include "nibbet/base/logging.hpp"
#include "nibbet/core.hpp"
#include "nibbet/store/cleanup.hpp"
#include "nibbet/store/frame_trash.hpp"
#include "nibbet/store/nibbets.hpp"
#include "nibbet/store/write_gate.hpp"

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

Result<std::vector<std::string>> select_ids(db::Connection& conn, std::string_view sql,
                                            const std::string* bound = nullptr) {
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql));
  if (bound != nullptr) NIBBET_TRY(stmt.bind(1, *bound));
  std::vector<std::string> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string id, stmt.text_at(0));
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string_view> views_of(const std::vector<std::string>& ids) {
  return {ids.begin(), ids.end()};
}

}  // namespace

Result<DeleteCounts> hard_delete_trashed_nibbets_in_conn(db::Connection& conn) {
  NIBBET_ASSIGN(std::vector<std::string> ids,
                select_ids(conn, "SELECT id FROM nibbets WHERE deleted_at IS NOT NULL"));
  return hard_delete_nibbets_in_conn(conn, views_of(ids));
}

Result<DeleteCounts> hard_delete_expired_nibbets_in_conn(db::Connection& conn,
                                                         const std::string& now) {
  NIBBET_ASSIGN(std::vector<std::string> ids,
                select_ids(conn,
                           "SELECT id FROM nibbets WHERE deleted_at IS NOT NULL AND delete_after "
                           "IS NOT NULL AND delete_after <= ?1",
                           &now));
  return hard_delete_nibbets_in_conn(conn, views_of(ids));
}

}  // namespace nibbets

namespace {

Result<std::vector<std::string>> expired_frame_heads(db::Connection& conn, const std::string& now) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare("SELECT id FROM frames WHERE deleted_at IS NOT NULL AND delete_after "
                             "IS NOT NULL AND delete_after <= ?1 AND is_system = 0 AND "
                             "(trash_group_id IS NULL OR trash_group_id = id)"));
  NIBBET_TRY(stmt.bind(1, now));
  std::vector<std::string> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string id, stmt.text_at(0));
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

Status NibbetCore::delete_nibbet_with_policy(const std::string& id,
                                             std::optional<std::uint32_t> retention_days) const {
  NIBBET_TRY(delete_nibbets_with_policy({id}, retention_days));
  return {};
}

Result<std::uint64_t> NibbetCore::delete_nibbets_with_policy(
    const std::vector<std::string>& ids, std::optional<std::uint32_t> retention_days) const {
  NIBBET_TRY(check_writes());
  std::vector<std::string_view> unique = nibbets::unique_nibbet_ids(ids);
  if (unique.empty()) return std::uint64_t{0};
  if (retention_days && *retention_days > 0) {
    NIBBET_ASSIGN(trash::Stamp stamp, trash::retention_stamp(*retention_days));
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    NIBBET_ASSIGN(db::Statement stmt,
                  conn->prepare("UPDATE nibbets SET deleted_at = ?1, delete_after = ?2, "
                                "updated_at = ?1 WHERE id = ?3 AND deleted_at IS NULL"));
    for (std::string_view id : unique) {
      NIBBET_TRY(stmt.reset());
      NIBBET_TRY(stmt.bind_all(stamp.now, stamp.delete_after, id));
      NIBBET_TRY(stmt.run());
      if (conn->changes() == 0) return fail(CoreError::not_found("Active Nibbet"));
    }
    NIBBET_TRY(tx.commit());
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

Status NibbetCore::delete_nibbet_everywhere_with_policy(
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

Status NibbetCore::delete_nibbet_everywhere(const std::string& id) const {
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

Result<std::uint64_t> NibbetCore::restore_nibbets(const std::vector<std::string>& ids) const {
  NIBBET_TRY(check_writes());
  std::vector<std::string_view> unique = nibbets::unique_nibbet_ids(ids);
  if (unique.empty()) return std::uint64_t{0};
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
  std::string now = clock::now_rfc3339();
  for (std::string_view id : unique) NIBBET_TRY(nibbets::restore_nibbet_in_conn(*conn, id, now));
  NIBBET_TRY(tx.commit());
  return static_cast<std::uint64_t>(unique.size());
}

Result<Nibbet> NibbetCore::restore_nibbet(const std::string& id) const {
  NIBBET_TRY(restore_nibbets({id}));
  return get_nibbet_any(id, false);
}

Result<PurgeReport> NibbetCore::empty_trash() const {
  NIBBET_TRY(check_writes());
  auto freeing = write_gate().freeing();
  PurgeReport report;
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    NIBBET_ASSIGN(nibbets::DeleteCounts items, nibbets::hard_delete_trashed_nibbets_in_conn(*conn));
    NIBBET_ASSIGN(frames::DeleteCounts frames, frames::hard_delete_trashed_frames_in_conn(*conn));
    NIBBET_TRY(tx.commit());
    report.nibbets = items.nibbets;
    report.frames = frames.frames;
    report.assets = saturating_add(items.assets, frames.assets);
  }
  if (auto cleanup = retry_pending_file_cleanup(); cleanup) {
    report.cleanup = *cleanup;
  } else {
    logging::warn("Nibbet file cleanup was deferred after emptying Trash",
                  {{"error", cleanup.error().message()}});
  }
  return report;
}

Result<PurgeReport> NibbetCore::purge_expired_trash() const {
  NIBBET_TRY(check_writes());
  auto freeing = write_gate().freeing();
  PurgeReport report;
  {
    std::string now = clock::now_rfc3339();
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    NIBBET_ASSIGN(nibbets::DeleteCounts items,
                  nibbets::hard_delete_expired_nibbets_in_conn(*conn, now));
    NIBBET_TRY(tx.commit());
    report.nibbets = items.nibbets;
    report.assets = items.assets;
  }
  {
    std::string now = clock::now_rfc3339();
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    NIBBET_ASSIGN(std::vector<std::string> heads, expired_frame_heads(*conn, now));
    for (const std::string& head : heads) {
      NIBBET_ASSIGN(frames::DeleteCounts counts, frames::hard_delete_frame_in_conn(*conn, head));
      report.frames = saturating_add(report.frames, counts.frames);
      report.assets = saturating_add(report.assets, counts.assets);
    }
    NIBBET_TRY(tx.commit());
  }
  NIBBET_ASSIGN(report.cleanup, retry_pending_file_cleanup());
  return report;
}

}  // namespace nibbet
