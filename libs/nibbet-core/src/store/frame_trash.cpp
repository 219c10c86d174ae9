// The frame trash: a frame goes to the trash with its active subtree as one
// trash group, comes back as a group, or goes for good with its items.

#include "nibbet/store/frame_trash.hpp"

#include <fmt/format.h>

#include "nibbet/store/cleanup.hpp"
#include "nibbet/store/nibbets.hpp"
#include "nibbet/store/store.hpp"
#include "nibbet/store/trash.hpp"
#include "nibbet/store/write_gate.hpp"

namespace nibbet {

namespace {

// The subtree of ?1, trashed frames included. UNION, not UNION ALL: a walk
// that meets a loop of parent links stops at frames it has already seen.
constexpr std::string_view kSubtree =
    "WITH RECURSIVE frame_tree(id) AS (SELECT id FROM frames WHERE id = ?1 AND is_system = 0 "
    "UNION SELECT frames.id FROM frames JOIN frame_tree ON frames.parent_id = frame_tree.id) ";

// The trash columns of one frame row. An empty deleted_at means active. trash_group_id holds the
// id of the frame the trashing was asked for, so the head of a group carries its own id and the
// frames below it carry the head's.
struct TrashState {
  std::optional<std::string> parent_id;
  std::optional<std::string> deleted_at;
  std::optional<std::string> trash_group_id;
};

// Reads the row whether the frame is active or trashed, so an empty result means that no such row
// exists. restore_frame calls it for the frame, its parent and the head of its group.
Result<std::optional<TrashState>> trash_state(db::Connection& conn, std::string_view id) {
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn.prepare("SELECT parent_id, deleted_at, trash_group_id FROM frames WHERE id = ?1"));
  NIBBET_TRY(stmt.bind(1, id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<TrashState>{};
  TrashState state;
  NIBBET_ASSIGN(state.parent_id, stmt.optional_text("parent_id"));
  NIBBET_ASSIGN(state.deleted_at, stmt.optional_text("deleted_at"));
  NIBBET_ASSIGN(state.trash_group_id, stmt.optional_text("trash_group_id"));
  return std::optional<TrashState>{std::move(state)};
}

// False both for a trashed frame and for an id without a row; a caller cannot tell the two apart.
Result<bool> frame_is_active(db::Connection& conn, std::string_view id) {
  NIBBET_ASSIGN(
      auto active,
      conn.query_int64("SELECT EXISTS(SELECT 1 FROM frames WHERE id = ?1 AND deleted_at IS NULL)",
                       id));
  return active.value_or(0) != 0;
}

}  // namespace

namespace frames {

// Reads all that the cleanup will need, deletes items and then frames, and queues the files last.
// It opens no transaction, so the caller should hold one: a failure between two statements would
// otherwise leave items gone and their frames still there. Active and trashed frames are treated
// alike.
Result<DeleteCounts> hard_delete_frame_in_conn(db::Connection& conn, std::string_view frame_id) {
  const std::string subtree(kSubtree);
  NIBBET_ASSIGN(std::vector<std::string> ids,
                conn.query_texts(subtree + "SELECT id FROM frame_tree", frame_id));
  // The walk starts only at a row with is_system = 0, so an unknown id and a system frame both end
  // here with zero counts. hard_delete_frame reads that zero as not found.
  if (ids.empty()) return DeleteCounts{};
  // Collected now because no row links the subtree to its assets once the items are deleted.
  // DISTINCT makes an asset held by three of these items go through the cleanup, and the count,
  // once.
  NIBBET_ASSIGN(
      std::vector<std::string> assets,
      conn.query_texts(subtree + "SELECT DISTINCT asset_id FROM nibbets WHERE asset_id IS NOT NULL "
                                 "AND frame_id IN (SELECT id FROM frame_tree)",
                       frame_id));
  // Items without an asset are loaded whole, since their cleanup takes the item itself and the row
  // will be gone by then.
  NIBBET_ASSIGN(
      std::vector<std::string> legacy_ids,
      conn.query_texts(subtree + "SELECT id FROM nibbets WHERE asset_id IS NULL AND frame_id IN "
                                 "(SELECT id FROM frame_tree)",
                       frame_id));
  std::vector<Nibbet> legacy;
  for (const std::string& id : legacy_ids) {
    NIBBET_ASSIGN(std::optional<Nibbet> item, nibbets::nibbet_by_id_in_conn(conn, id, true));
    if (item) legacy.push_back(std::move(*item));
  }
  // Items must go before frames: the subquery walks the frames table, and with the frames already
  // deleted it would find no items.
  NIBBET_TRY(conn.run(subtree + "DELETE FROM nibbets WHERE frame_id IN (SELECT id FROM frame_tree)",
                      frame_id));
  NIBBET_TRY(
      conn.run(subtree + "DELETE FROM frames WHERE id IN (SELECT id FROM frame_tree)", frame_id));
  DeleteCounts counts;
  // Taken from the walk, not from the delete's change count, which leaves out rows removed by a
  // foreign key cascade.
  counts.frames = ids.size();
  // Runs after the items are gone, so that items of this subtree no longer count as holders of the
  // asset. An asset is counted only when the call reports it as removed.
  for (const std::string& asset_id : assets) {
    NIBBET_ASSIGN(bool removed, nibbets::enqueue_orphan_asset_cleanup(conn, asset_id));
    if (removed) counts.assets = saturating_add(counts.assets, 1);
  }
  for (const Nibbet& item : legacy) NIBBET_TRY(nibbets::enqueue_nibbet_cleanup(conn, item));
  return counts;
}

// Trashed frames with no trashed parent, oldest first, the id settling ties. If A and its child B
// are both trashed, only A is listed; if B is trashed under an active A, B is listed.
Result<std::vector<std::string>> topmost_trashed_frames(db::Connection& conn) {
  return conn.query_texts(
      "SELECT f.id FROM frames f WHERE f.deleted_at IS NOT NULL AND f.is_system = 0 AND NOT "
      "EXISTS (SELECT 1 FROM frames p WHERE p.id = f.parent_id AND p.deleted_at IS NOT NULL) "
      "ORDER BY f.deleted_at ASC, f.id ASC");
}

// Counts items that are not trashed themselves, even where the frame holding them is. A system
// frame or an unknown id gives 0.
Result<std::uint64_t> active_items_below(db::Connection& conn, std::string_view frame_id) {
  NIBBET_ASSIGN(auto n, conn.query_int64(std::string(kSubtree) +
                                             "SELECT count(*) FROM nibbets WHERE frame_id IN "
                                             "(SELECT id FROM frame_tree) AND deleted_at IS NULL",
                                         frame_id));
  return static_cast<std::uint64_t>(n.value_or(0));
}

// Deletes up to `limit` items per call, and the frames only in the call that runs out of items.
// With 250 items and a limit of 100, the calls take 100, 100 and 50, and the third also removes
// the frames. The limit must be above 0, since the frames go only when fewer rows than the limit
// are found.
Result<FrameStep> delete_trashed_frame_step(db::Connection& conn, std::string_view frame_id,
                                            std::size_t limit) {
  FrameStep step;
  NIBBET_ASSIGN(auto trashed,
                conn.query_int64("SELECT EXISTS(SELECT 1 FROM frames WHERE id = ?1 AND deleted_at "
                                 "IS NOT NULL AND is_system = 0)",
                                 frame_id));
  // Checked again on each call, because between two steps the frame may have been restored or
  // deleted. Either way the caller is told to stop, and the remaining items stay untouched.
  if (trashed.value_or(0) == 0) {
    step.finished = true;
    return step;
  }
  const std::string subtree(kSubtree);
  // Its trigger refuses as deleting the subtree at once would, before any
  // item of it is gone.
  NIBBET_TRY(conn.run(
      subtree + "DELETE FROM frames WHERE is_system = 1 AND id IN (SELECT id FROM frame_tree)",
      frame_id));
  NIBBET_ASSIGN(
      db::Statement rows,
      conn.prepare(subtree + "SELECT rowid FROM nibbets WHERE frame_id IN (SELECT id FROM "
                             "frame_tree) LIMIT ?2"));
  NIBBET_TRY(rows.bind_all(frame_id, static_cast<std::int64_t>(limit)));
  json::ordered rowids = json::ordered::array();
  for (;;) {
    NIBBET_ASSIGN(bool row, rows.step());
    if (!row) break;
    NIBBET_ASSIGN(std::int64_t rowid, rows.int64_at(0));
    rowids.push_back(rowid);
  }
  // Lets go of the reading statement before rows of the table it walked are deleted.
  rows = db::Statement();
  if (!rowids.empty()) {
    NIBBET_ASSIGN(nibbets::DeleteCounts items, nibbets::delete_item_rows(conn, rowids.dump()));
    step.items = items.nibbets;
    step.counts.assets = items.assets;
  }
  // Fewer rows than asked for proves that no item is left in the subtree. With exactly 200 items
  // and a limit of 100, it takes a third call, which finds none, to get here.
  if (rowids.size() < limit) {
    // Counted before: the cascade along parent links takes some frames
    // before the statement reaches them.
    NIBBET_ASSIGN(auto frames,
                  conn.query_int64(subtree + "SELECT count(*) FROM frame_tree", frame_id));
    NIBBET_TRY(
        conn.run(subtree + "DELETE FROM frames WHERE id IN (SELECT id FROM frame_tree)", frame_id));
    step.counts.frames = static_cast<std::uint64_t>(frames.value_or(0));
    step.finished = true;
  }
  return step;
}

// Deleting each topmost frame takes its whole subtree along, so trashed frames further down are
// neither visited nor counted twice. The first failure ends the loop, and undoing the earlier
// deletions is up to the caller's transaction.
Result<DeleteCounts> hard_delete_trashed_frames_in_conn(db::Connection& conn) {
  NIBBET_ASSIGN(std::vector<std::string> tops, topmost_trashed_frames(conn));
  DeleteCounts total;
  for (const std::string& id : tops) {
    NIBBET_ASSIGN(DeleteCounts counts, hard_delete_frame_in_conn(conn, id));
    total.frames = saturating_add(total.frames, counts.frames);
    total.assets = saturating_add(total.assets, counts.assets);
  }
  return total;
}

}  // namespace frames

// Lists one entry per trash group, its head, newest first. If A was trashed together with B, only
// A shows; if B had been trashed earlier on its own, it has its own group and shows as well.
Result<std::vector<Frame>> Store::list_trashed_frames() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare("SELECT * FROM frames WHERE deleted_at IS NOT NULL AND "
                              "(trash_group_id IS NULL OR trash_group_id = id) ORDER BY deleted_at "
                              "DESC"));
  std::vector<Frame> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(Frame frame, map_frame(stmt));
    out.push_back(std::move(frame));
  }
  return out;
}

// Without a retention period, or with 0 days, the frame is deleted for good at once. Otherwise it
// is stamped as one group with the active frames below it. The walk does not enter a child that is
// already trashed, which keeps its own group and deadline.
Status Store::delete_frame_with_policy(const std::string& frame_id,
                                       std::optional<std::uint32_t> retention_days) const {
  NIBBET_TRY(check_writes());
  if (!retention_days || *retention_days == 0) return hard_delete_frame(frame_id);
  NIBBET_TRY(ensure_frame_is_not_default(frame_id));
  NIBBET_ASSIGN(trash::Stamp stamp, trash::retention_stamp(*retention_days));
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
  NIBBET_ASSIGN(bool active, frame_is_active(*conn, frame_id));
  // A frame already in the trash is refused too, so a second delete cannot extend its deadline or
  // regroup it.
  if (!active) return fail(CoreError::not_found("Frame"));
  // UNION stops the walk on a loop of parent links.
  NIBBET_TRY(conn->run(
      "WITH RECURSIVE frame_tree(id) AS (SELECT ?1 UNION SELECT frames.id FROM frames JOIN "
      "frame_tree ON frames.parent_id = frame_tree.id WHERE frames.deleted_at IS NULL) "
      "UPDATE frames SET deleted_at = ?2, delete_after = ?3, trash_group_id = ?1, updated_at = ?2 "
      "WHERE id IN (SELECT id FROM frame_tree) AND is_system = 0",
      frame_id, stamp.now, stamp.delete_after));
  // Only frame rows were stamped. Items keep their own deleted_at, which is why restore_frame has
  // no items to update.
  return tx.commit();
}

// Restores the whole group, whichever member is named. An active frame passes through unchanged
// and is simply returned.
Result<Frame> Store::restore_frame(const std::string& frame_id) const {
  NIBBET_TRY(check_writes());
  NIBBET_TRY(ensure_frame_is_not_default(frame_id));
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    NIBBET_ASSIGN(std::optional<TrashState> state, trash_state(*conn, frame_id));
    if (!state) return fail(CoreError::not_found("Frame"));
    if (state->deleted_at) {
      // A trashed row without a group stands as its own head; the `id = ?2` in the update below is
      // what reaches it.
      const std::string group = state->trash_group_id.value_or(frame_id);
      auto refuse = [] { return fail(CoreError::invalid_input("restore the parent Frame first")); };
      if (state->parent_id) {
        NIBBET_ASSIGN(std::optional<TrashState> parent, trash_state(*conn, *state->parent_id));
        // A trashed parent is acceptable only if it comes back in the same update. If A was
        // trashed with its child B, naming B passes here; if B was trashed first and A later,
        // their groups differ and A must be restored first. A parent without a row is refused as
        // well.
        bool parent_ok = parent && (!parent->deleted_at || parent->trash_group_id == group);
        if (!parent_ok) return refuse();
      }
      // The whole group comes back, so the frame it hangs from must be active:
      // otherwise a member named here would bring frames back under a trashed
      // frame, and the purge of that frame would take them for good.
      if (group != frame_id) {
        NIBBET_ASSIGN(std::optional<TrashState> head, trash_state(*conn, group));
        if (head && head->parent_id) {
          NIBBET_ASSIGN(bool parent_active, frame_is_active(*conn, *head->parent_id));
          if (!parent_active) return refuse();
        }
      }
      NIBBET_TRY(conn->run(
          "UPDATE frames SET deleted_at = NULL, delete_after = NULL, trash_group_id = NULL, "
          "updated_at = ?1 WHERE trash_group_id = ?2 OR id = ?2",
          clock::now_rfc3339(), group));
    }
    NIBBET_TRY(tx.commit());
  }
  // The block above has released the connection by now; get_frame takes its own.
  return get_frame(frame_id);
}

// Deletes the frame and its subtree for good, active or trashed. `freeing` lives until the
// function returns, so it also spans the cleanup after the commit.
Status Store::hard_delete_frame(const std::string& frame_id) const {
  NIBBET_TRY(check_writes());
  auto freeing = write_gate().freeing();
  NIBBET_TRY(ensure_frame_is_not_default(frame_id));
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));
    NIBBET_ASSIGN(frames::DeleteCounts counts, frames::hard_delete_frame_in_conn(*conn, frame_id));
    // Reached when the frame disappears between the check above, which used its own hold on the
    // connection, and this transaction.
    if (counts.frames == 0) return fail(CoreError::not_found("Frame"));
    NIBBET_TRY(tx.commit());
  }
  // Comes after the commit, so it works on queue entries that are already stored. Its outcome is
  // not passed on, as the deletion itself is already final.
  retry_cleanup_best_effort();
  return {};
}

}  // namespace nibbet
