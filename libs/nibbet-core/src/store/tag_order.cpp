// The tag orders and the triggers that keep them.
//
// An entry stands for a pair of an item row and a `nibbet_tags` row naming
// it. A write that makes or ends a pair, or changes what an entry holds
// (the item's id, date, trash state or frame), takes the item's entries out
// and puts them back from the rows as they are after the write. The item's
// removal takes its entries out before the row goes: the tag rows that
// cascade from it are deleted before the item's AFTER triggers run, and by
// then neither side finds the other.

#include "tag_order.hpp"

#include <array>

#include <fmt/format.h>

#include "kept_table.hpp"

namespace nibbet::nibbets {

namespace {

constexpr std::array<std::string_view, 6> kTriggers = {
    "nibbet_tag_order_item_insert", "nibbet_tag_order_item_delete", "nibbet_tag_order_item_update",
    "nibbet_tag_order_tag_insert",  "nibbet_tag_order_tag_delete",  "nibbet_tag_order_tag_update",
};

// The columns take no type, so a value keeps its storage class and compares
// as the item's own column does in the orders. No other index: each would
// cost every tagged item's write more than the entries' own.
constexpr std::string_view kCreateTable =
    "CREATE TABLE nibbet_tag_order (tag_id NOT NULL, trashed INTEGER NOT NULL, captured_at NOT "
    "NULL, id NOT NULL, frame_id NOT NULL, PRIMARY KEY (tag_id, trashed, captured_at, id)) WITHOUT "
    "ROWID";

constexpr std::string_view kColumns = "tag_id, trashed, captured_at, id, frame_id";

// An entry's values from item row `row` and its tag id `tag`, in `kColumns`
// order.
std::string entry(std::string_view row, std::string_view tag) {
  return fmt::format("{1}, {0}.deleted_at IS NOT NULL, {0}.captured_at, {0}.id, {0}.frame_id", row,
                     tag);
}

// The entries of item row `row` (NEW or OLD) for each of its tag rows.
std::string put_item(std::string_view row) {
  return fmt::format(
      "INSERT OR REPLACE INTO nibbet_tag_order ({}) SELECT {} FROM nibbet_tags t WHERE "
      "t.nibbet_id = {}.id;",
      kColumns, entry(row, "t.tag_id"), row);
}

std::string take_item(std::string_view row) {
  return fmt::format(
      "DELETE FROM nibbet_tag_order WHERE tag_id IN (SELECT tag_id FROM nibbet_tags WHERE "
      "nibbet_id = {0}.id) AND trashed = ({0}.deleted_at IS NOT NULL) AND captured_at = "
      "{0}.captured_at AND id = {0}.id;",
      row);
}

// The entry of tag row `row` (NEW or OLD) when its item is there.
std::string put_tag(std::string_view row) {
  return fmt::format(
      "INSERT OR REPLACE INTO nibbet_tag_order ({}) SELECT {} FROM nibbets n WHERE n.id = "
      "{}.nibbet_id;",
      kColumns, entry("n", fmt::format("{}.tag_id", row)), row);
}

std::string take_tag(std::string_view row) {
  return fmt::format(
      "DELETE FROM nibbet_tag_order WHERE tag_id = {0}.tag_id AND (trashed, captured_at, id) IN "
      "(SELECT deleted_at IS NOT NULL, captured_at, id FROM nibbets WHERE id = {0}.nibbet_id);",
      row);
}

std::string create_triggers() {
  std::string out;
  auto trigger = [&](std::string_view name, std::string_view event, const std::string& body) {
    out += fmt::format("CREATE TRIGGER {} {} BEGIN {} END;\n", name, event, body);
  };
  trigger(kTriggers[0], "AFTER INSERT ON nibbets", put_item("NEW"));
  trigger(kTriggers[1], "BEFORE DELETE ON nibbets", take_item("OLD"));
  // A new trash time or any other write leaves the entries as they were.
  trigger(kTriggers[2],
          "AFTER UPDATE OF id, captured_at, frame_id, deleted_at ON nibbets WHEN OLD.id IS NOT "
          "NEW.id OR OLD.captured_at IS NOT NEW.captured_at OR OLD.frame_id IS NOT NEW.frame_id OR "
          "(OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL)",
          take_item("OLD") + " " + put_item("NEW"));
  trigger(kTriggers[3], "AFTER INSERT ON nibbet_tags", put_tag("NEW"));
  trigger(kTriggers[4], "AFTER DELETE ON nibbet_tags", take_tag("OLD"));
  trigger(kTriggers[5], "AFTER UPDATE OF nibbet_id, tag_id ON nibbet_tags",
          take_tag("OLD") + " " + put_tag("NEW"));
  return out;
}

// The entries of the items with rowids from ?1 to ?2, in place of any the
// triggers made for them.
std::string fill() {
  return fmt::format(
      "INSERT OR REPLACE INTO nibbet_tag_order ({}) SELECT {} FROM nibbets n JOIN nibbet_tags t ON "
      "t.nibbet_id = n.id WHERE n.rowid BETWEEN ?1 AND ?2",
      kColumns, entry("n", "t.tag_id"));
}

constexpr std::string_view kCreate[] = {kCreateTable};

constexpr auto kParts = static_cast<std::int64_t>(kTriggers.size() + 1);

constexpr std::string_view kTableName[] = {kTagOrder};

const KeptTable& kept();

// The parts there; none while a fill in steps is under way when `whole_only`.
Result<std::int64_t> parts_present(db::Connection& conn, bool whole_only = false) {
  return kept_parts_present(conn, kept(), kTableName, whole_only);
}

Result<bool> made(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn));
  return present == kParts;
}

// An entry does not add up over items, so the triggers keep every item's
// while the entries are filled in steps, and the fill replaces those of the
// items it gets to.
const KeptTable& kept() {
  static const KeptTable table{.name = kTagOrder,
                               .create = kCreate,
                               .triggers = kTriggers,
                               .make_triggers = [](std::string_view) { return create_triggers(); },
                               .fill = fill(),
                               .made = made};
  return table;
}

}  // namespace

Status ensure_tag_order(db::Connection& conn) {
  return ensure_kept(conn, kept());
}

Result<std::optional<KeptStep>> fill_tag_order_step(db::Connection& conn, std::int64_t batch) {
  return fill_kept_step(conn, kept(), batch);
}

Result<bool> tag_order_whole(db::Connection& conn) {
  // Asked at every read of a tag's page: one statement, where `kept_whole`
  // takes two.
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn, true));
  return present == kParts;
}

}  // namespace nibbet::nibbets
