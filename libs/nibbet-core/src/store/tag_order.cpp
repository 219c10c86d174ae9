// The tag orders and the triggers that keep them.
//
// An entry stands for a pair of an item row and a `nibbet_tags` row naming
// it. A write that makes or ends a pair, or changes what an entry holds
// (the item's id, date, trash state, frame, title or size), takes the
// item's entries out and puts them back from the rows as they are after the
// write. The item's removal takes its entries out before the row goes: the
// tag rows that cascade from it are deleted before the item's AFTER
// triggers run, and by then neither side finds the other. An asset's write
// puts back the size of the entries of the items naming it.
//
// The name and size are those of the kept sort keys, computed here from the
// same rows, so that the entries never depend on the keys being there.
// Lower-casing is ours (full Unicode): the stored triggers, which must run
// on any connection, lower-case ASCII titles themselves and leave the
// others' name NULL, which a trigger of this connection fills at once, and
// an opening fills what other writers left.

#include "tag_order.hpp"

#include <array>

#include <fmt/format.h>

#include "nibbet/store/sql_functions.hpp"

namespace nibbet::nibbets {

namespace {

constexpr std::array<std::string_view, 9> kTriggers = {
    "nibbet_tag_order_item_insert",  "nibbet_tag_order_item_delete",
    "nibbet_tag_order_item_update",  "nibbet_tag_order_tag_insert",
    "nibbet_tag_order_tag_delete",   "nibbet_tag_order_tag_update",
    "nibbet_tag_order_asset_write",  "nibbet_tag_order_asset_insert",
    "nibbet_tag_order_asset_delete",
};
constexpr std::array<std::string_view, 4> kTables = {
    "nibbet_tag_order",
    "nibbet_tag_order_by_name",
    "nibbet_tag_order_by_size",
    "nibbet_tag_order_open",
};

// The columns take no type, so a value keeps its storage class and compares
// as the item's own column (or its sort key) does in the orders.
constexpr std::string_view kCreateTable =
    "CREATE TABLE nibbet_tag_order (tag_id NOT NULL, trashed INTEGER NOT NULL, captured_at NOT "
    "NULL, id NOT NULL, frame_id NOT NULL, name, size NOT NULL, PRIMARY KEY (tag_id, trashed, "
    "captured_at, id)) WITHOUT ROWID";
constexpr std::string_view kCreateIndexes[] = {
    "CREATE INDEX nibbet_tag_order_by_name ON nibbet_tag_order(tag_id, trashed, name, id, "
    "frame_id)",
    "CREATE INDEX nibbet_tag_order_by_size ON nibbet_tag_order(tag_id, trashed, size, id, "
    "frame_id)",
    // The names still to fill, found without a scan.
    "CREATE INDEX nibbet_tag_order_open ON nibbet_tag_order(id) WHERE name IS NULL",
};

constexpr std::string_view kColumns = "tag_id, trashed, captured_at, id, frame_id, name, size";

// An entry's values from item row `row`, its tag id `tag` and its asset
// row `a` (NULL when there is none), in `kColumns` order. The name is the
// lower-cased title when it is text of ASCII only (its byte count is its
// character count, and no NUL stops the count short), else NULL; the size
// the asset's file size, else the item's, else 0.
std::string entry(std::string_view row, std::string_view tag) {
  return fmt::format(
      "{1}, {0}.deleted_at IS NOT NULL, {0}.captured_at, {0}.id, {0}.frame_id, CASE WHEN "
      "typeof(COALESCE({0}.title, '')) = 'text' AND length(CAST(COALESCE({0}.title, '') AS BLOB)) "
      "= length(COALESCE({0}.title, '')) THEN lower(COALESCE({0}.title, '')) END, "
      "COALESCE(a.file_size, {0}.file_size, 0)",
      row, tag);
}

// The entries of item row `row` (NEW or OLD) for each of its tag rows.
std::string put_item(std::string_view row) {
  return fmt::format(
      "INSERT OR REPLACE INTO nibbet_tag_order ({}) SELECT {} FROM nibbet_tags t LEFT JOIN assets "
      "a ON a.id = {}.asset_id WHERE t.nibbet_id = {}.id;",
      kColumns, entry(row, "t.tag_id"), row, row);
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
      "INSERT OR REPLACE INTO nibbet_tag_order ({}) SELECT {} FROM nibbets n LEFT JOIN assets a "
      "ON a.id = n.asset_id WHERE n.id = {}.nibbet_id;",
      kColumns, entry("n", fmt::format("{}.tag_id", row)), row);
}

std::string take_tag(std::string_view row) {
  return fmt::format(
      "DELETE FROM nibbet_tag_order WHERE tag_id = {0}.tag_id AND (trashed, captured_at, id) IN "
      "(SELECT deleted_at IS NOT NULL, captured_at, id FROM nibbets WHERE id = {0}.nibbet_id);",
      row);
}

// Puts back the size of the entries of every item naming asset `id` (an
// expression of the trigger's row).
std::string resize_holders(std::string_view id) {
  return fmt::format(
      "UPDATE nibbet_tag_order SET size = (SELECT COALESCE(a.file_size, n.file_size, 0) FROM "
      "nibbets n LEFT JOIN assets a ON a.id = n.asset_id WHERE n.id = nibbet_tag_order.id) WHERE "
      "(tag_id, trashed, captured_at, id) IN (SELECT t.tag_id, n.deleted_at IS NOT NULL, "
      "n.captured_at, n.id FROM nibbets n CROSS JOIN nibbet_tags t ON t.nibbet_id = n.id WHERE "
      "n.asset_id = {});",
      id);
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
          "AFTER UPDATE OF id, captured_at, frame_id, deleted_at, title, asset_id, file_size ON "
          "nibbets WHEN OLD.id IS NOT NEW.id OR OLD.captured_at IS NOT NEW.captured_at OR "
          "OLD.frame_id IS NOT NEW.frame_id OR (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS "
          "NULL) OR OLD.title IS NOT NEW.title OR OLD.asset_id IS NOT NEW.asset_id OR "
          "OLD.file_size IS NOT NEW.file_size",
          take_item("OLD") + " " + put_item("NEW"));
  trigger(kTriggers[3], "AFTER INSERT ON nibbet_tags", put_tag("NEW"));
  trigger(kTriggers[4], "AFTER DELETE ON nibbet_tags", take_tag("OLD"));
  trigger(kTriggers[5], "AFTER UPDATE OF nibbet_id, tag_id ON nibbet_tags",
          take_tag("OLD") + " " + put_tag("NEW"));
  trigger(kTriggers[6], "AFTER UPDATE OF id, file_size ON assets",
          resize_holders("OLD.id") + " " + resize_holders("NEW.id"));
  // An asset row appearing or going changes the size of the items naming
  // it: none while foreign keys hold, but a writer may turn them off.
  trigger(kTriggers[7], "AFTER INSERT ON assets", resize_holders("NEW.id"));
  trigger(kTriggers[8], "AFTER DELETE ON assets", resize_holders("OLD.id"));
  return out;
}

// The entry whose name is left open at NEW's key, filled.
std::string fill_name(std::string_view where) {
  return fmt::format(
      "UPDATE nibbet_tag_order SET name = {}(COALESCE((SELECT title FROM nibbets WHERE "
      "nibbets.id = nibbet_tag_order.id), '')) WHERE {}",
      kSqlLower, where);
}

// This connection's own triggers: a name left open is filled at once.
std::string own_triggers() {
  const std::string body = fmt::format(
      "BEGIN {}; END",
      fill_name("tag_id = NEW.tag_id AND trashed = NEW.trashed AND captured_at = NEW.captured_at "
                "AND id = NEW.id"));
  return fmt::format(
      "CREATE TEMP TRIGGER IF NOT EXISTS nibbet_tag_order_fill_new AFTER INSERT ON "
      "main.nibbet_tag_order WHEN NEW.name IS NULL {0};\n"
      "CREATE TEMP TRIGGER IF NOT EXISTS nibbet_tag_order_fill_changed AFTER UPDATE OF name ON "
      "main.nibbet_tag_order WHEN NEW.name IS NULL {0};\n",
      body);
}

std::string fill() {
  return fmt::format(
      "INSERT INTO nibbet_tag_order ({}) SELECT t.tag_id, n.deleted_at IS NOT NULL, "
      "n.captured_at, n.id, n.frame_id, {}(COALESCE(n.title, '')), COALESCE(a.file_size, "
      "n.file_size, 0) FROM nibbet_tags t JOIN nibbets n ON n.id = t.nibbet_id LEFT JOIN assets "
      "a ON a.id = n.asset_id ORDER BY 1, 2, 3, 4",
      kColumns, kSqlLower);
}

Result<std::int64_t> parts_present(db::Connection& conn) {
  std::string names = "''";
  for (std::string_view name : kTables) names += fmt::format(", '{}'", name);
  for (std::string_view name : kTriggers) names += fmt::format(", '{}'", name);
  NIBBET_ASSIGN(auto present,
                conn.query_int64(fmt::format(
                    "SELECT count(*) FROM main.sqlite_master WHERE name IN ({})", names)));
  return present.value_or(0);
}

constexpr auto kParts = static_cast<std::int64_t>(kTriggers.size() + kTables.size());

Result<bool> any_open(db::Connection& conn) {
  // Through the index of the open names, which SQLite would pass over for
  // a scan of a wider one.
  NIBBET_ASSIGN(auto open, conn.query_int64("SELECT EXISTS (SELECT 1 FROM main.nibbet_tag_order "
                                            "INDEXED BY nibbet_tag_order_open WHERE name IS "
                                            "NULL)"));
  return open.value_or(0) != 0;
}

}  // namespace

Status ensure_tag_order(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn));
  if (present == kParts) {
    NIBBET_ASSIGN(bool open, any_open(conn));
    if (open) {
      NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
      NIBBET_TRY(conn.execute(fill_name("name IS NULL")));
      NIBBET_TRY(tx.commit());
    }
    return conn.execute(own_triggers());
  }
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
  // Another process may have built them while this one waited.
  NIBBET_ASSIGN(present, parts_present(conn));
  if (present != kParts) {
    for (std::string_view name : kTriggers) {
      NIBBET_TRY(conn.execute(fmt::format("DROP TRIGGER IF EXISTS {}", name)));
    }
    NIBBET_TRY(conn.execute(fmt::format("DROP TABLE IF EXISTS {}", kTagOrder)));
    NIBBET_TRY(conn.execute(kCreateTable));
    NIBBET_TRY(conn.execute(fill()));
    // Indexed once filled: one sort each instead of an insert per entry.
    for (std::string_view sql : kCreateIndexes) NIBBET_TRY(conn.execute(sql));
    NIBBET_TRY(conn.execute(create_triggers()));
  }
  NIBBET_TRY(tx.commit());
  return conn.execute(own_triggers());
}

Result<bool> tag_order_ready(db::Connection& conn, bool name_order) {
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn));
  if (present != kParts || !name_order) return present == kParts;
  NIBBET_ASSIGN(bool open, any_open(conn));
  return !open;
}

Result<bool> tag_order_whole(db::Connection& conn) {
  return tag_order_ready(conn, false);
}

}  // namespace nibbet::nibbets
