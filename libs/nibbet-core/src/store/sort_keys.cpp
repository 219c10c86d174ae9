// The kept sort keys and the triggers that keep them.
//
// The keys are what the name, size and date orders compare: the lower-cased
// title, the asset's file size, else the item's, and the item's date; beside
// them the values the scope and the format, orientation and source kind
// filters read (frame, trash state, format, orientation, whether it has a
// source, as the facet groups hold them), so that every id of such a scope
// is read from a keys index alone. They change with the item's title, asset,
// frame, date, sources, own measures and trash state, and with its asset's;
// a trigger on each of those writes puts the item's keys back from the rows
// as they are after the write. Lower-casing is ours (full Unicode), so the
// stored triggers, which must run on any connection, lower-case only ASCII
// titles (where SQLite's lower() is the same) and leave other names NULL;
// a trigger of this connection alone fills those at once, and an opening
// fills what other writers left.

#include "sort_keys.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "facet_counts.hpp"
#include "kept_table.hpp"
#include "nibbet/store/sql_functions.hpp"

namespace nibbet::nibbets {

namespace {

constexpr std::array<std::string_view, 6> kTriggers = {
    "nibbet_sort_keys_item_insert",  "nibbet_sort_keys_item_delete",
    "nibbet_sort_keys_item_update",  "nibbet_sort_keys_asset_write",
    "nibbet_sort_keys_asset_insert", "nibbet_sort_keys_asset_delete",
};
// The table and its indexes. The order indexes are named apart from the
// narrower ones of earlier versions, so a library holding those rebuilds
// the keys.
constexpr std::array<std::string_view, 8> kTables = {
    "nibbet_sort_keys",
    "nibbet_sort_keys_by_name",
    "nibbet_sort_keys_by_size",
    "nibbet_sort_keys_by_frame",
    "nibbet_sort_keys_by_frame_size",
    "nibbet_sort_keys_by_date",
    "nibbet_sort_keys_by_frame_date",
    "nibbet_sort_keys_open",
};

// The keys take no column type, so a value keeps its storage class and
// compares as the order's expression does. The order indexes end in the
// scope's columns, so a walk in either order tests them without the row.
constexpr std::string_view kCreate[] = {
    "CREATE TABLE nibbet_sort_keys (item INTEGER PRIMARY KEY, id NOT NULL, trashed INTEGER NOT "
    "NULL, name, frame_id NOT NULL, size NOT NULL, mime NOT NULL, orientation INTEGER NOT NULL, "
    "captured_at NOT NULL, sourced INTEGER NOT NULL)",
    "CREATE INDEX nibbet_sort_keys_by_name ON nibbet_sort_keys(trashed, name, id, frame_id, mime, "
    "orientation, sourced)",
    "CREATE INDEX nibbet_sort_keys_by_size ON nibbet_sort_keys(trashed, size, id, frame_id, mime, "
    "orientation, sourced)",
    // A frame's items by name: the name order is what the frame's own rows
    // give cheapest, so a frame's keys are read in it rather than sorted.
    "CREATE INDEX nibbet_sort_keys_by_frame ON nibbet_sort_keys(frame_id, trashed, name, id, mime, "
    "orientation, sourced)",
    // And by size: a page deep in a large frame skips the frame's entries
    // before it instead of sorting all of them.
    "CREATE INDEX nibbet_sort_keys_by_frame_size ON nibbet_sort_keys(frame_id, trashed, size, id, "
    "mime, orientation, sourced)",
    // The date order, of the view and of one frame: a page deep under a
    // facet tests each entry on the index alone.
    "CREATE INDEX nibbet_sort_keys_by_date ON nibbet_sort_keys(trashed, captured_at, id, frame_id, "
    "mime, orientation, sourced)",
    "CREATE INDEX nibbet_sort_keys_by_frame_date ON nibbet_sort_keys(frame_id, trashed, "
    "captured_at, id, mime, orientation, sourced)",
    // The names still to fill, found without a scan.
    "CREATE INDEX nibbet_sort_keys_open ON nibbet_sort_keys(item) WHERE name IS NULL",
};

constexpr std::string_view kColumns =
    "item, id, trashed, name, frame_id, size, mime, orientation, captured_at, sourced";

// The name key of a title with SQLite's functions: the lower-cased title
// when it is text of ASCII only (its byte count is its character count, and
// no NUL stops the count short), else NULL.
std::string ascii_name(std::string_view title) {
  return fmt::format(
      "CASE WHEN typeof(COALESCE({0}, '')) = 'text' AND length(CAST(COALESCE({0}, '') AS BLOB)) "
      "= length(COALESCE({0}, '')) THEN lower(COALESCE({0}, '')) END",
      title);
}

// The values kept from the asset row `a` (joined on the item's asset, NULL
// when there is none), else from item row `row`, as the orders and the
// facet groups compute them: size, format, orientation.
std::string asset_keys(std::string_view row) {
  auto value = [&](std::string_view column, std::string_view fallback) {
    return fmt::format("COALESCE(a.{1}, {0}.{1}, {2})", row, column, fallback);
  };
  return fmt::format("{}, {}, {}", value("file_size", "0"), value("mime_type", "''"),
                     orientation_code_sql(value("width", "0"), value("height", "0")));
}

// Every key of item row `row` (NEW, say), in `kColumns` order.
std::string item_keys(std::string_view row) {
  return fmt::format(
      "SELECT {0}.rowid, {0}.id, {0}.deleted_at IS NOT NULL, {1}, {0}.frame_id, {2}, "
      "{0}.captured_at, {3} FROM (SELECT 1) LEFT JOIN assets a ON a.id = {0}.asset_id",
      row, ascii_name(fmt::format("{}.title", row)), asset_keys(row), sourced_sql(row));
}

// Puts back the asset's keys of every item naming asset `id` (an expression
// of the trigger's row).
std::string rekey_holders(std::string_view id) {
  return fmt::format(
      "UPDATE nibbet_sort_keys SET (size, mime, orientation) = (SELECT {} FROM nibbets x LEFT "
      "JOIN assets a ON a.id = x.asset_id WHERE x.rowid = nibbet_sort_keys.item) WHERE item IN "
      "(SELECT rowid FROM nibbets WHERE asset_id = {});",
      asset_keys("x"), id);
}

std::string create_triggers() {
  return fmt::format(
      "CREATE TRIGGER nibbet_sort_keys_item_insert AFTER INSERT ON nibbets BEGIN INSERT OR REPLACE "
      "INTO nibbet_sort_keys ({0}) {1}; END;\n"
      "CREATE TRIGGER nibbet_sort_keys_item_delete AFTER DELETE ON nibbets BEGIN DELETE FROM "
      "nibbet_sort_keys WHERE item = OLD.rowid; END;\n"
      // The name is put back only when the title changed, so other writes
      // keep a name this connection filled. WHERE true keeps the upsert
      // from reading as the join's constraint.
      "CREATE TRIGGER nibbet_sort_keys_item_update AFTER UPDATE OF id, title, asset_id, frame_id, "
      "file_size, mime_type, width, height, deleted_at, captured_at, source_url, page_url ON "
      "nibbets BEGIN DELETE FROM "
      "nibbet_sort_keys WHERE item = OLD.rowid AND OLD.rowid IS NOT NEW.rowid; INSERT INTO "
      "nibbet_sort_keys ({0}) {1} WHERE true ON CONFLICT (item) DO UPDATE SET id = excluded.id, "
      "trashed = excluded.trashed, frame_id = excluded.frame_id, size = excluded.size, mime = "
      "excluded.mime, orientation = excluded.orientation, captured_at = excluded.captured_at, "
      "sourced = excluded.sourced, name = CASE WHEN OLD.title IS NEW.title "
      "THEN nibbet_sort_keys.name ELSE excluded.name END; END;\n"
      "CREATE TRIGGER nibbet_sort_keys_asset_write AFTER UPDATE OF id, file_size, mime_type, "
      "width, height ON assets BEGIN {2} {3} END;\n"
      // An asset row appearing or going changes the keys of the items
      // naming it: none while foreign keys hold, but a writer may turn them
      // off.
      "CREATE TRIGGER nibbet_sort_keys_asset_insert AFTER INSERT ON assets BEGIN {3} END;\n"
      "CREATE TRIGGER nibbet_sort_keys_asset_delete AFTER DELETE ON assets BEGIN {2} END;\n",
      kColumns, item_keys("NEW"), rekey_holders("OLD.id"), rekey_holders("NEW.id"));
}

// The keys of a range of items, in place of any the triggers made for them.
std::string fill() {
  return fmt::format(
      "INSERT OR REPLACE INTO nibbet_sort_keys ({}) SELECT nibbets.rowid, nibbets.id, "
      "nibbets.deleted_at IS NOT NULL, {}(COALESCE(nibbets.title, '')), nibbets.frame_id, {}, "
      "nibbets.captured_at, {} FROM nibbets LEFT JOIN assets a ON a.id = nibbets.asset_id WHERE "
      "nibbets.rowid BETWEEN ?1 AND ?2",
      kColumns, kSqlLower, asset_keys("nibbets"), sourced_sql("nibbets"));
}

// Names left open by writers without our lower-casing.
std::string fill_open_names() {
  return fmt::format(
      "UPDATE nibbet_sort_keys SET name = {}(COALESCE((SELECT title FROM nibbets WHERE "
      "nibbets.rowid = nibbet_sort_keys.item), '')) WHERE name IS NULL",
      kSqlLower);
}

// This connection's own triggers: a name left open is filled at once.
std::string own_triggers() {
  const std::string body = fmt::format(
      "BEGIN UPDATE nibbet_sort_keys SET name = {}(COALESCE((SELECT title FROM nibbets "
      "WHERE rowid = NEW.item), '')) WHERE item = NEW.item; END",
      kSqlLower);
  return fmt::format(
      "CREATE TEMP TRIGGER IF NOT EXISTS nibbet_sort_keys_fill_new AFTER INSERT ON "
      "main.nibbet_sort_keys WHEN NEW.name IS NULL {0};\n"
      "CREATE TEMP TRIGGER IF NOT EXISTS nibbet_sort_keys_fill_changed AFTER UPDATE OF name ON "
      "main.nibbet_sort_keys WHEN NEW.name IS NULL {0};\n",
      body);
}

constexpr auto kParts = static_cast<std::int64_t>(kTables.size() + kTriggers.size());

Result<bool> any_open(db::Connection& conn) {
  NIBBET_ASSIGN(auto open, conn.query_int64("SELECT EXISTS (SELECT 1 FROM main.nibbet_sort_keys "
                                            "WHERE name IS NULL)"));
  return open.value_or(0) != 0;
}

const KeptTable& kept();

// The parts there; none while a fill in steps is under way when `whole_only`.
Result<std::int64_t> parts_present(db::Connection& conn, bool whole_only = false) {
  return kept_parts_present(conn, kept(), kTables, whole_only);
}

Result<bool> made(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn));
  return present == kParts;
}

// A row's keys do not add up over items, so the triggers keep every item's
// while the keys are filled in steps, and the fill replaces those of the
// items it gets to.
const KeptTable& kept() {
  static const KeptTable table{.name = kSortKeys,
                               .create = kCreate,
                               .triggers = kTriggers,
                               .make_triggers = [](std::string_view) { return create_triggers(); },
                               .fill = fill(),
                               .made = made};
  return table;
}

}  // namespace

Status ensure_sort_keys(db::Connection& conn) {
  // A part without the rest (never written by this code), or the keys of an
  // earlier version, is rebuilt.
  NIBBET_TRY(ensure_kept(conn, kept()));
  NIBBET_ASSIGN(bool open, any_open(conn));
  if (open) {
    NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(conn));
    NIBBET_TRY(conn.execute(fill_open_names()));
    NIBBET_TRY(tx.commit());
  }
  return conn.execute(own_triggers());
}

Result<std::optional<KeptStep>> fill_sort_keys_step(db::Connection& conn, std::int64_t batch) {
  NIBBET_ASSIGN(std::optional<KeptStep> step, fill_kept_step(conn, kept(), batch));
  // Whole: the names other writers left open meanwhile are filled, and this
  // connection fills the next ones itself.
  if (step && step->whole) NIBBET_TRY(ensure_sort_keys(conn));
  return step;
}

Result<bool> sort_keys_whole(db::Connection& conn) {
  // Asked at every read in the kept orders: one statement, where
  // `kept_whole` takes two.
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn, true));
  return present == kParts;
}

std::optional<std::string> on_sort_keys(std::string_view group_condition, std::string_view alias) {
  // The groups' columns are named after their table everywhere in such a
  // condition; its values are bound, so no text of the user's is touched.
  constexpr std::string_view kCarried[] = {"frame_id", "trashed", "mime", "orientation", "sourced"};
  const std::string table = fmt::format("{}.", kFacetCounts);
  const std::string to = fmt::format("{}.", alias);
  std::string out(group_condition);
  for (std::size_t at = out.find(table); at != std::string::npos;
       at = out.find(table, at + to.size())) {
    std::string_view column = std::string_view(out).substr(at + table.size());
    column = column.substr(0, column.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"));
    if (std::find(std::begin(kCarried), std::end(kCarried), column) == std::end(kCarried)) {
      return std::nullopt;
    }
    out.replace(at, table.size(), to);
  }
  return out;
}

Result<bool> sort_keys_ready(db::Connection& conn, bool name_order) {
  // Keys of an earlier version lack columns the reads name: they answer
  // nothing until rebuilt.
  NIBBET_ASSIGN(bool whole, sort_keys_whole(conn));
  if (!whole || !name_order) return whole;
  NIBBET_ASSIGN(bool open, any_open(conn));
  return !open;
}

}  // namespace nibbet::nibbets
