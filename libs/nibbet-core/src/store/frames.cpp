// The frame tree: reading, creating, renaming and moving active frames, and
// the protected default frame.

#include "nibbet/store/frames.hpp"

#include <fmt/format.h>

#include "nibbet/base/clock.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/store/store.hpp"

namespace nibbet {

namespace {

// Starts with a space because it is appended directly to a WHERE clause.
constexpr std::string_view kFrameOrder = " ORDER BY sort_order ASC, created_at ASC";

// Expects a statement whose parameters are already bound. One row that fails to read fails the
// whole list; no partial list is returned.
Result<std::vector<Frame>> collect_frames(db::Statement& stmt) {
  std::vector<Frame> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(Frame f, map_frame(stmt));
    out.push_back(std::move(f));
  }
  return out;
}

// A trashed frame counts as absent here, so callers report it as not found just like an unknown
// id.
Result<std::optional<Frame>> find_active_frame(db::Connection& conn, const std::string& id) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare("SELECT * FROM frames WHERE id = ?1 AND deleted_at IS NULL"));
  NIBBET_TRY(stmt.bind(1, id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Frame>{};
  NIBBET_ASSIGN(Frame f, map_frame(stmt));
  return std::optional<Frame>{std::move(f)};
}

}  // namespace

namespace frames {

// The active frames under one parent, in order, with the id as last tie-break so that renumbering
// is repeatable. An absent parent needs its own query because `parent_id = NULL` matches no row in
// SQL.
Result<std::vector<std::string>> sibling_ids(db::Connection& conn,
                                             const std::optional<std::string>& parent_id,
                                             const std::optional<std::string>& exclude) {
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn.prepare(parent_id ? "SELECT id FROM frames WHERE parent_id = ?1 AND deleted_at "
                               "IS NULL ORDER BY sort_order ASC, created_at ASC, id ASC"
                             : "SELECT id FROM frames WHERE parent_id IS NULL AND "
                               "deleted_at IS NULL ORDER BY sort_order ASC, created_at "
                               "ASC, id ASC"));
  if (parent_id) NIBBET_TRY(stmt.bind(1, *parent_id));
  std::vector<std::string> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string id, stmt.text_at(0));
    // Lets move_frame put the moved frame back at its new place without having it in the list
    // twice.
    if (exclude && id == *exclude) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// Numbers the frames 0, 1, 2 and so on in the order given: c, a, b become c = 0, a = 1, b = 2. It
// should run in the caller's transaction, as a failure halfway would leave old and new numbers
// mixed. Every listed row gets the new updated_at, even if its place is unchanged.
Status rewrite_sibling_order(db::Connection& conn, const std::vector<std::string>& ids,
                             const std::string& now) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare("UPDATE frames SET sort_order = ?1, updated_at = ?2 WHERE id = ?3"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    NIBBET_TRY(stmt.reset());
    NIBBET_TRY(stmt.bind_all(static_cast<std::int64_t>(i), now, ids[i]));
    NIBBET_TRY(stmt.run());
  }
  return {};
}

// One past the highest number in use: 0, 1, 4 gives 5, and no active sibling gives -1 + 1 = 0.
// Trashed frames are not counted, so a restored one can share its number with a newer sibling;
// created_at then puts the older first.
Result<std::int64_t> next_sibling_sort_order(db::Connection& conn,
                                             const std::optional<std::string>& parent_id) {
  std::optional<std::int64_t> value;
  if (parent_id) {
    NIBBET_ASSIGN(value, conn.query_int64("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM frames "
                                          "WHERE parent_id = ?1 AND deleted_at IS NULL",
                                          *parent_id));
  } else {
    NIBBET_ASSIGN(value, conn.query_int64("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM frames "
                                          "WHERE parent_id IS NULL AND deleted_at IS NULL"));
  }
  return value.value_or(0);
}

}  // namespace frames

// Active frames of all levels in one flat list. sort_order is numbered per parent, so children of
// different parents are interleaved, and a caller building the tree must group them by parent_id.
Result<std::vector<Frame>> Store::list_frames() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn->prepare(fmt::format("SELECT * FROM frames WHERE deleted_at IS NULL{}", kFrameOrder)));
  return collect_frames(stmt);
}

// No parent means the top level. The parent itself is not checked, so an unknown id gives an empty
// list instead of an error.
Result<std::vector<Frame>> Store::list_child_frames(
    const std::optional<std::string>& parent_id) const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  if (parent_id) {
    NIBBET_ASSIGN(
        db::Statement stmt,
        conn->prepare(fmt::format(
            "SELECT * FROM frames WHERE parent_id = ?1 AND deleted_at IS NULL{}", kFrameOrder)));
    NIBBET_TRY(stmt.bind(1, *parent_id));
    return collect_frames(stmt);
  }
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn->prepare(fmt::format(
          "SELECT * FROM frames WHERE parent_id IS NULL AND deleted_at IS NULL{}", kFrameOrder)));
  return collect_frames(stmt);
}

// Finds active frames only. It takes the connection itself, which is why rename_frame, move_frame
// and restore_frame close their own block before calling it.
Result<Frame> Store::get_frame(const std::string& frame_id) const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(std::optional<Frame> frame, find_active_frame(*conn, frame_id));
  if (!frame) return fail(CoreError::not_found("Frame"));
  return std::move(*frame);
}

// Looks at trashed rows too, since restoring and deleting for good must work on them. The
// connection is released on return, so passing this check does not prove that the frame is active
// or still there later; callers test that again in their own statements.
Status Store::ensure_frame_is_not_default(const std::string& frame_id) const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(auto is_system,
                conn->query_int64("SELECT is_system FROM frames WHERE id = ?1", frame_id));
  if (!is_system) return fail(CoreError::not_found("Frame"));
  if (*is_system == 1) return fail(CoreError::invalid_input("Inbox is a protected Frame"));
  return {};
}

Result<Frame> Store::create_frame(const std::optional<std::string>& parent_id,
                                  std::string_view name) const {
  NIBBET_TRY(check_writes());
  std::string trimmed = text::trim(name);
  // Checked after trimming, so a name of blanks only is refused and the stored name has no outer
  // blanks.
  if (trimmed.empty()) return fail(CoreError::invalid_input("Frame name is required"));
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  // The parent is checked under the same lock hold as the insert, so no other
  // caller of this process can trash it in between.
  if (parent_id) {
    NIBBET_ASSIGN(std::optional<Frame> parent, find_active_frame(*conn, *parent_id));
    if (!parent) return fail(CoreError::not_found("Frame"));
  }
  // A new frame goes last among its siblings. The number is read under the same hold on the
  // connection as the insert that uses it.
  NIBBET_ASSIGN(std::int64_t sort_order, frames::next_sibling_sort_order(*conn, parent_id));
  Frame frame{ids::new_uuid_v4(),   parent_id, trimmed, std::nullopt, std::nullopt, sort_order,
              clock::now_rfc3339(), {}};
  frame.updated_at = frame.created_at;
  NIBBET_TRY(conn->run(
      "INSERT INTO frames (id, parent_id, name, description, icon, sort_order, created_at, "
      "updated_at, is_system, deleted_at, delete_after, trash_group_id) "
      "VALUES (?1, ?2, ?3, NULL, NULL, ?4, ?5, ?5, 0, NULL, NULL, NULL)",
      frame.id, frame.parent_id, frame.name, frame.sort_order, frame.created_at));
  // Built from the values just inserted and not read back, so both must be kept in step when a
  // column is added.
  return frame;
}

Result<Frame> Store::rename_frame(const std::string& frame_id, std::string_view name) const {
  NIBBET_TRY(check_writes());
  NIBBET_TRY(ensure_frame_is_not_default(frame_id));
  std::string trimmed = text::trim(name);
  if (trimmed.empty()) return fail(CoreError::invalid_input("Frame name is required"));
  std::string now = clock::now_rfc3339();
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_TRY(conn->run(
        "UPDATE frames SET name = ?1, updated_at = ?2 WHERE id = ?3 AND deleted_at IS NULL",
        trimmed, now, frame_id));
    // The check at the top lets trashed frames through; they match no row in this update and are
    // reported here.
    if (conn->changes() == 0) return fail(CoreError::not_found("Frame"));
  }
  return get_frame(frame_id);
}

// `position` is an index among the new siblings without the moved frame. With a, b, c, moving a to
// 1 leaves b, c and gives b, a, c. The check for loops, the new parent and the renumbering share
// one transaction, so a refusal or failure leaves the tree as it was.
Result<Frame> Store::move_frame(const std::string& frame_id,
                                const std::optional<std::string>& new_parent_id,
                                std::uint64_t position) const {
  NIBBET_TRY(check_writes());
  NIBBET_TRY(ensure_frame_is_not_default(frame_id));
  // The walk below starts at the frame itself and would refuse this too, but with the message
  // about Sub-frames.
  if (new_parent_id && *new_parent_id == frame_id) {
    return fail(CoreError::invalid_input("a Frame cannot contain itself"));
  }
  {
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn));

    // Remembered before the update overwrites it, to tell later whether a second list needs
    // renumbering. The same read proves that the frame is active.
    std::optional<std::string> old_parent;
    {
      NIBBET_ASSIGN(
          db::Statement stmt,
          conn->prepare("SELECT parent_id FROM frames WHERE id = ?1 AND deleted_at IS NULL"));
      NIBBET_TRY(stmt.bind(1, frame_id));
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) return fail(CoreError::not_found("Frame"));
      NIBBET_ASSIGN(old_parent, stmt.optional_text_at(0));
    }

    if (new_parent_id) {
      NIBBET_ASSIGN(std::optional<Frame> parent, find_active_frame(*conn, *new_parent_id));
      if (!parent) return fail(CoreError::not_found("Parent Frame"));
      // Every descendant counts here, trashed ones too: a trashed frame can come
      // back by restore, and a parent below it would close a loop. UNION stops
      // the walk on a loop that an older library may already hold.
      NIBBET_ASSIGN(auto inside,
                    conn->query_int64(
                        "WITH RECURSIVE frame_tree(id) AS (SELECT ?1 UNION SELECT frames.id FROM "
                        "frames JOIN frame_tree ON frames.parent_id = frame_tree.id) "
                        "SELECT 1 FROM frame_tree WHERE id = ?2",
                        frame_id, *new_parent_id));
      // A row came back, so the new parent lies in the moved subtree: with A above B above C,
      // moving A under C would cut all three off from the root.
      if (inside) {
        return fail(CoreError::invalid_input("a Frame cannot move inside one of its Sub-frames"));
      }
    }

    NIBBET_ASSIGN(std::vector<std::string> siblings,
                  frames::sibling_ids(*conn, new_parent_id, frame_id));
    // A position past the end means last: 9 among three siblings becomes 3.
    std::size_t index =
        position < siblings.size() ? static_cast<std::size_t>(position) : siblings.size();
    siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(index), frame_id);

    std::string now = clock::now_rfc3339();
    // An absent new parent is stored as NULL, which puts the frame at the top level.
    NIBBET_TRY(conn->run("UPDATE frames SET parent_id = ?1, updated_at = ?2 WHERE id = ?3",
                         new_parent_id, now, frame_id));
    NIBBET_TRY(frames::rewrite_sibling_order(*conn, siblings, now));
    // Closes the gap left behind: a, x, b at 0, 1, 2 becomes a = 0, b = 1 once x has gone. The
    // list is read after the parent update, so x is no longer in it and needs no exclusion. Within
    // one parent, the rewrite above has already done the work.
    if (old_parent != new_parent_id) {
      NIBBET_ASSIGN(std::vector<std::string> old_siblings,
                    frames::sibling_ids(*conn, old_parent, std::nullopt));
      NIBBET_TRY(frames::rewrite_sibling_order(*conn, old_siblings, now));
    }
    NIBBET_TRY(tx.commit());
  }
  return get_frame(frame_id);
}

// Returns the active system frame, creating it on first use. Looking and inserting happen under
// one hold on the connection, so two callers sharing this store cannot both find none and insert
// twice.
Result<Frame> Store::ensure_default_frame() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  {
    NIBBET_ASSIGN(
        db::Statement stmt,
        conn->prepare("SELECT * FROM frames WHERE is_system = 1 AND deleted_at IS NULL LIMIT 1"));
    NIBBET_ASSIGN(bool row, stmt.step());
    if (row) return map_frame(stmt);
  }
  // What protects this frame is is_system = 1 in the insert, which ensure_frame_is_not_default
  // tests; the name plays no part, so an ordinary frame may also be called Inbox.
  Frame frame{ids::new_uuid_v4(),
              std::nullopt,
              "Inbox",
              std::nullopt,
              std::nullopt,
              0,
              clock::now_rfc3339(),
              {}};
  frame.updated_at = frame.created_at;
  NIBBET_TRY(conn->run(
      "INSERT INTO frames (id, parent_id, name, description, icon, sort_order, created_at, "
      "updated_at, is_system, deleted_at, delete_after, trash_group_id) "
      "VALUES (?1, NULL, 'Inbox', NULL, NULL, 0, ?2, ?2, 1, NULL, NULL, NULL)",
      frame.id, frame.created_at));
  return frame;
}

// Can write as well as read, since it creates the frame when there is none.
Result<std::string> Store::default_frame_id() const {
  NIBBET_ASSIGN(Frame frame, ensure_default_frame());
  return frame.id;
}

}  // namespace nibbet
