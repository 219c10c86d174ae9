// The item counts per tag group and the triggers that keep them.
//
// A group is (tag, frame, trashed). Every write that makes or ends a pair
// of an item and one of its tag rows, or moves an item to another frame or
// trash state, moves the pair's count. The item's removal is counted before
// the row goes: the tag rows that cascade from it are deleted before the
// item's AFTER triggers run, and by then neither side finds the other.

#include "tag_counts.hpp"

#include <array>

#include <fmt/format.h>

namespace nibbet::nibbets {

namespace {

constexpr std::array<std::string_view, 6> kTriggers = {
    "nibbet_tag_counts_item_insert", "nibbet_tag_counts_item_delete",
    "nibbet_tag_counts_item_update", "nibbet_tag_counts_tag_insert",
    "nibbet_tag_counts_tag_delete",  "nibbet_tag_counts_tag_update",
};

constexpr std::string_view kCreateTable =
    "CREATE TABLE nibbet_tag_counts (tag_id TEXT NOT NULL, frame_id TEXT NOT NULL, trashed "
    "INTEGER NOT NULL, items INTEGER NOT NULL, PRIMARY KEY (tag_id, frame_id, trashed)) WITHOUT "
    "ROWID";

constexpr std::string_view kAddTo =
    "ON CONFLICT (tag_id, frame_id, trashed) DO UPDATE SET items = items + excluded.items";

// Adds `delta` for each tag row of item row `row` (NEW or OLD).
std::string add_item(std::string_view row, int delta) {
  return fmt::format(
      "INSERT INTO nibbet_tag_counts (tag_id, frame_id, trashed, items) SELECT t.tag_id, "
      "{0}.frame_id, {0}.deleted_at IS NOT NULL, {1} * count(*) FROM nibbet_tags t WHERE "
      "t.nibbet_id = {0}.id GROUP BY t.tag_id {2};",
      row, delta, kAddTo);
}

// Adds `delta` for tag row `row` (NEW or OLD) when its item is there.
std::string add_tag(std::string_view row, int delta) {
  return fmt::format(
      "INSERT INTO nibbet_tag_counts (tag_id, frame_id, trashed, items) SELECT {0}.tag_id, "
      "n.frame_id, n.deleted_at IS NOT NULL, {1} FROM nibbets n WHERE n.id = {0}.nibbet_id {2};",
      row, delta, kAddTo);
}

std::string create_triggers() {
  std::string out;
  auto trigger = [&](std::string_view name, std::string_view event, const std::string& body) {
    out += fmt::format("CREATE TRIGGER {} {} BEGIN {} END;\n", name, event, body);
  };
  trigger(kTriggers[0], "AFTER INSERT ON nibbets", add_item("NEW", 1));
  trigger(kTriggers[1], "BEFORE DELETE ON nibbets", add_item("OLD", -1));
  // A new trash time or any other write leaves the groups as they were.
  trigger(kTriggers[2],
          "AFTER UPDATE OF id, frame_id, deleted_at ON nibbets WHEN OLD.id IS NOT NEW.id OR "
          "OLD.frame_id IS NOT NEW.frame_id OR (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS "
          "NULL)",
          add_item("OLD", -1) + " " + add_item("NEW", 1));
  trigger(kTriggers[3], "AFTER INSERT ON nibbet_tags", add_tag("NEW", 1));
  trigger(kTriggers[4], "AFTER DELETE ON nibbet_tags", add_tag("OLD", -1));
  trigger(kTriggers[5], "AFTER UPDATE OF nibbet_id, tag_id ON nibbet_tags",
          add_tag("OLD", -1) + " " + add_tag("NEW", 1));
  return out;
}

constexpr std::string_view kFill =
    "INSERT INTO nibbet_tag_counts (tag_id, frame_id, trashed, items) SELECT t.tag_id, "
    "n.frame_id, n.deleted_at IS NOT NULL, count(*) FROM nibbet_tags t JOIN nibbets n ON n.id = "
    "t.nibbet_id GROUP BY 1, 2, 3";

Result<std::int64_t> parts_present(db::Connection& conn) {
  std::string names = fmt::format("'{}'", kTagCounts);
  for (std::string_view name : kTriggers) names += fmt::format(", '{}'", name);
  NIBBET_ASSIGN(auto present,
                conn.query_int64(fmt::format(
                    "SELECT count(*) FROM main.sqlite_master WHERE name IN ({})", names)));
  return present.value_or(0);
}

constexpr auto kParts = static_cast<std::int64_t>(kTriggers.size() + 1);

}  // namespace

Status ensure_tag_counts(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn));
  if (present == kParts) return {};
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Another process may have built them while this one waited.
  NIBBET_ASSIGN(present, parts_present(conn));
  if (present == kParts) return tx.commit();
  for (std::string_view name : kTriggers) {
    NIBBET_TRY(conn.execute(fmt::format("DROP TRIGGER IF EXISTS {}", name)));
  }
  NIBBET_TRY(conn.execute(fmt::format("DROP TABLE IF EXISTS {}", kTagCounts)));
  NIBBET_TRY(conn.execute(kCreateTable));
  NIBBET_TRY(conn.execute(kFill));
  NIBBET_TRY(conn.execute(create_triggers()));
  return tx.commit();
}

Result<bool> tag_counts_whole(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn));
  return present == kParts;
}

Result<bool> tag_counts_present(db::Connection& conn) {
  NIBBET_ASSIGN(auto present,
                conn.query_int64("SELECT count(*) FROM main.sqlite_master WHERE type = 'table' "
                                 "AND name = ?1",
                                 kTagCounts));
  return present.value_or(0) > 0;
}

}  // namespace nibbet::nibbets
