// Smart frames: saved filters with a name, kept in table smart_frames.

#include "nibbet/store/smart_frames.hpp"

#include <fmt/format.h>

#include "nibbet/base/clock.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/base/text.hpp"
#include "nibbet/store/store.hpp"

namespace nibbet {

namespace smart_frames {

// Gives back the trimmed name, and that is what the create and update paths store, so callers must
// use the result rather than their own argument. A name of nothing but trimmed characters counts
// as empty.
Result<std::string> validate_name(std::string_view name) {
  std::string trimmed = text::trim(name);
  if (trimmed.empty()) return fail(CoreError::invalid_input("Smart Frame name cannot be empty"));
  // Measured after trimming and in code points, not bytes: "é" counts as one though UTF-8 may
  // spend two bytes on it. A name of exactly `kMaxNameChars` passes.
  if (text::scalar_count(trimmed) > kMaxNameChars) {
    return fail(CoreError::invalid_input(
        fmt::format("Smart Frame name cannot exceed {} characters", kMaxNameChars)));
  }
  return trimmed;
}

// Turns one stored row into a frame. The filter is parsed before anything is moved, and a filter
// that does not parse fails the call with the parser's message inside the error. `filter_json` is
// only viewed, so its owner must outlive the call.
Result<SmartFrame> decode_smart_frame(std::string id, std::string name,
                                      std::string_view filter_json, std::int64_t sort_order,
                                      std::string created_at, std::string updated_at) {
  auto filter = parse_nibbet_filter(filter_json);
  if (!filter) {
    return fail(CoreError::invalid_input(
        fmt::format("Smart Frame filter is invalid: {}", filter.error().message)));
  }
  SmartFrame frame;
  frame.id = std::move(id);
  frame.name = std::move(name);
  frame.filter = std::move(*filter);
  frame.sort_order = sort_order;
  frame.created_at = std::move(created_at);
  frame.updated_at = std::move(updated_at);
  return frame;
}

}  // namespace smart_frames

namespace {

// The colour is the one part of a filter checked before it is stored: a bad
// one would make every later page query with it fail.
Status check_filter_color(const NibbetFilter& filter) {
  // Called only for its error; the converted colour is dropped. A filter without a colour passes.
  if (filter.color) NIBBET_TRY(filter.color->lab());
  return {};
}

}  // namespace

// Works in two passes: the rows are copied out as plain strings first, then their filters are
// parsed. One row whose filter does not parse fails the whole list, not just that frame.
Result<std::vector<SmartFrame>> Store::list_smart_frames() const {
  struct Row {
    std::string id, name, filter_json;
    std::int64_t sort_order;
    std::string created_at, updated_at;
  };
  std::vector<Row> rows;
  {
    // The inner block ends the statement and then the guard, in reverse order of declaration, so
    // no parsing happens while the connection is held.
    NIBBET_ASSIGN(ConnGuard conn, this->conn());
    NIBBET_ASSIGN(
        db::Statement stmt,
        conn->prepare("SELECT id, name, filter_json, sort_order, created_at, updated_at "
                      "FROM smart_frames ORDER BY sort_order ASC, created_at ASC, id ASC"));
    for (;;) {
      NIBBET_ASSIGN(bool more, stmt.step());
      if (!more) break;
      Row row;
      NIBBET_ASSIGN(row.id, stmt.text("id"));
      NIBBET_ASSIGN(row.name, stmt.text("name"));
      NIBBET_ASSIGN(row.filter_json, stmt.text("filter_json"));
      NIBBET_ASSIGN(row.sort_order, stmt.int64("sort_order"));
      NIBBET_ASSIGN(row.created_at, stmt.text("created_at"));
      NIBBET_ASSIGN(row.updated_at, stmt.text("updated_at"));
      rows.push_back(std::move(row));
    }
  }
  std::vector<SmartFrame> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    NIBBET_ASSIGN(SmartFrame frame,
                  smart_frames::decode_smart_frame(
                      std::move(row.id), std::move(row.name), row.filter_json, row.sort_order,
                      std::move(row.created_at), std::move(row.updated_at)));
    out.push_back(std::move(frame));
  }
  return out;
}

// Everything that can be refused is checked before the connection is taken. The returned frame is
// built from the values written, not read back.
Result<SmartFrame> Store::create_smart_frame(std::string_view name,
                                             const NibbetFilter& filter) const {
  NIBBET_TRY(check_writes());
  NIBBET_TRY(check_filter_color(filter));
  NIBBET_ASSIGN(std::string trimmed, smart_frames::validate_name(name));
  SmartFrame frame;
  frame.id = ids::new_uuid_v4();
  frame.name = std::move(trimmed);
  frame.filter = filter;
  frame.created_at = clock::now_rfc3339();
  frame.updated_at = frame.created_at;
  std::string filter_json = json::dump(to_json(filter));

  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  // Puts the new frame last. On an empty table MAX is NULL, so -1 + 1 gives 0; with orders 0, 1
  // and 4 the next is 5, as gaps are not filled.
  NIBBET_ASSIGN(auto next,
                conn->query_int64("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM smart_frames"));
  frame.sort_order = next.value_or(0);
  // `?5` is used twice, so both timestamps start equal.
  NIBBET_TRY(conn->run(
      "INSERT INTO smart_frames (id, name, filter_json, sort_order, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
      frame.id, frame.name, filter_json, frame.sort_order, frame.created_at));
  return frame;
}

// Replaces the name and filter together; the place in the order and the creation time stay as they
// were.
Result<SmartFrame> Store::update_smart_frame(const std::string& id, std::string_view name,
                                             const NibbetFilter& filter) const {
  NIBBET_TRY(check_writes());
  NIBBET_TRY(check_filter_color(filter));
  NIBBET_ASSIGN(std::string trimmed, smart_frames::validate_name(name));
  std::string now = clock::now_rfc3339();
  std::string filter_json = json::dump(to_json(filter));

  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_TRY(conn->run(
      "UPDATE smart_frames SET name = ?1, filter_json = ?2, updated_at = ?3 WHERE id = ?4", trimmed,
      filter_json, now, id));
  // SQLite counts matched rows even when the new values equal the old, so zero means that no row
  // has this id.
  if (conn->changes() == 0) return fail(CoreError::not_found("Smart Frame"));
  // Fetches the two columns the update leaves alone, to complete the returned frame.
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare("SELECT sort_order, created_at FROM smart_frames WHERE id = ?1"));
  NIBBET_TRY(stmt.bind(1, id));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return fail(CoreError::not_found("Smart Frame"));
  SmartFrame frame;
  frame.id = id;
  frame.name = std::move(trimmed);
  frame.filter = filter;
  NIBBET_ASSIGN(frame.sort_order, stmt.int64("sort_order"));
  NIBBET_ASSIGN(frame.created_at, stmt.text("created_at"));
  frame.updated_at = std::move(now);
  return frame;
}

// The remaining frames keep their `sort_order`; the gap does no harm, since listing only sorts by
// it. Deleting the same id twice gives not found the second time.
Status Store::delete_smart_frame(const std::string& id) const {
  NIBBET_TRY(check_writes());
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_TRY(conn->run("DELETE FROM smart_frames WHERE id = ?1", id));
  if (conn->changes() == 0) return fail(CoreError::not_found("Smart Frame"));
  return {};
}

}  // namespace nibbet
