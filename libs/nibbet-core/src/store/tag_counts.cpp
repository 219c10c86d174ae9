// The item counts per tag group and the triggers that keep them.
//
// A group is (tag, frame, trashed). Every write that makes or ends a pair
// of an item and one of its tag rows, or moves an item to another frame or
// trash state, moves the pair's count. The item's removal is counted before
// the row goes: the tag rows that cascade from it are deleted before the
// item's AFTER triggers run, and by then neither side finds the other.
// While the groups are filled in steps, a pair counts once the fill has
// passed its item (kept_table.cpp).

#include "tag_counts.hpp"

#include <array>

#include <fmt/format.h>

#include "kept_table.hpp"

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

// Adds `delta` for each tag row of item row `row` (NEW or OLD), while filled
// in steps when the fill has passed the item (`position`).
std::string add_item(std::string_view row, int delta, std::string_view position) {
  return fmt::format(
      "INSERT INTO nibbet_tag_counts (tag_id, frame_id, trashed, items) SELECT t.tag_id, "
      "{0}.frame_id, {0}.deleted_at IS NOT NULL, {1} * count(*) FROM nibbet_tags t WHERE "
      "t.nibbet_id = {0}.id{3} GROUP BY t.tag_id {2};",
      row, delta, kAddTo, and_passed(position, fmt::format("{}.rowid", row)));
}

// Adds `delta` for tag row `row` (NEW or OLD) when its item is there (and
// passed).
std::string add_tag(std::string_view row, int delta, std::string_view position) {
  return fmt::format(
      "INSERT INTO nibbet_tag_counts (tag_id, frame_id, trashed, items) SELECT {0}.tag_id, "
      "n.frame_id, n.deleted_at IS NOT NULL, {1} FROM nibbets n WHERE n.id = {0}.nibbet_id{3} "
      "{2};",
      row, delta, kAddTo, and_passed(position, "n.rowid"));
}

std::string create_triggers(std::string_view position) {
  std::string out;
  auto trigger = [&](std::string_view name, std::string_view event, const std::string& body) {
    out += fmt::format("CREATE TRIGGER {} {} BEGIN {} END;\n", name, event, body);
  };
  auto item = [&](std::string_view row, int delta) { return add_item(row, delta, position); };
  auto tag = [&](std::string_view row, int delta) { return add_tag(row, delta, position); };
  trigger(kTriggers[0], "AFTER INSERT ON nibbets", item("NEW", 1));
  trigger(kTriggers[1], "BEFORE DELETE ON nibbets", item("OLD", -1));
  // A new trash time or any other write leaves the groups as they were.
  trigger(kTriggers[2],
          "AFTER UPDATE OF id, frame_id, deleted_at ON nibbets WHEN OLD.id IS NOT NEW.id OR "
          "OLD.frame_id IS NOT NEW.frame_id OR (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS "
          "NULL)",
          item("OLD", -1) + " " + item("NEW", 1));
  trigger(kTriggers[3], "AFTER INSERT ON nibbet_tags", tag("NEW", 1));
  trigger(kTriggers[4], "AFTER DELETE ON nibbet_tags", tag("OLD", -1));
  trigger(kTriggers[5], "AFTER UPDATE OF nibbet_id, tag_id ON nibbet_tags",
          tag("OLD", -1) + " " + tag("NEW", 1));
  return out;
}

// The pairs of a range of items, added to those already counted.
std::string fill() {
  return fmt::format(
      "INSERT INTO nibbet_tag_counts (tag_id, frame_id, trashed, items) SELECT t.tag_id, "
      "n.frame_id, n.deleted_at IS NOT NULL, count(*) FROM nibbets n CROSS JOIN nibbet_tags t ON "
      "t.nibbet_id = n.id WHERE n.rowid BETWEEN ?1 AND ?2 GROUP BY 1, 2, 3 {}",
      kAddTo);
}

Result<std::int64_t> parts_present(db::Connection& conn) {
  std::string names = fmt::format("'{}'", kTagCounts);
  for (std::string_view name : kTriggers) names += fmt::format(", '{}'", name);
  NIBBET_ASSIGN(auto present,
                conn.query_int64(fmt::format(
                    "SELECT count(*) FROM main.sqlite_master WHERE name IN ({})", names)));
  return present.value_or(0);
}

constexpr auto kParts = static_cast<std::int64_t>(kTriggers.size() + 1);

Result<bool> made(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn));
  return present == kParts;
}

const KeptTable& kept() {
  static constexpr std::string_view kCreate[] = {kCreateTable};
  static const KeptTable table{.name = kTagCounts,
                               .create = kCreate,
                               .triggers = kTriggers,
                               .make_triggers = create_triggers,
                               .fill = fill(),
                               .made = made};
  return table;
}

}  // namespace

Status ensure_tag_counts(db::Connection& conn) {
  return ensure_kept(conn, kept());
}

Result<std::optional<KeptStep>> fill_tag_counts_step(db::Connection& conn, std::int64_t batch) {
  return fill_kept_step(conn, kept(), batch);
}

Result<bool> tag_counts_whole(db::Connection& conn) {
  return kept_whole(conn, kept());
}

Result<bool> tag_counts_present(db::Connection& conn) {
  // Not while filled in steps.
  NIBBET_ASSIGN(auto present,
                conn.query_int64("SELECT EXISTS (SELECT 1 FROM main.sqlite_master WHERE type = "
                                 "'table' AND name = ?1) AND NOT EXISTS (SELECT 1 FROM "
                                 "main.sqlite_master WHERE name = ?1 || '_fill')",
                                 kTagCounts));
  return present.value_or(0) > 0;
}

}  // namespace nibbet::nibbets
