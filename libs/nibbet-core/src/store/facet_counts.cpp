// The item counts per facet group and the triggers that keep them.
//
// A group is (frame, trashed, format, orientation, sourced), each value as
// the page query's conditions compute it from the item and its asset (the
// asset's value, else the item's), the format before lower-casing. Every write that can move an
// item to another group moves its count: items added, removed, trashed, restored or moved (their
// own rows), and assets added, removed or repaired (every item that holds them). The frame's own
// state is read at query time, so trashing a frame group changes no count.
// While the groups are filled in steps, the triggers count only the items
// the fill has passed (kept_table.cpp).

#include "facet_counts.hpp"

#include <array>

#include <fmt/format.h>

#include "kept_table.hpp"

namespace nibbet::nibbets {

namespace {

constexpr std::array<std::string_view, 6> kTriggers = {
    "nibbet_facet_counts_item_insert",  "nibbet_facet_counts_item_delete",
    "nibbet_facet_counts_item_update",  "nibbet_facet_counts_asset_insert",
    "nibbet_facet_counts_asset_delete", "nibbet_facet_counts_asset_update",
};

// The format is kept as stored and lower-cased when read (a few thousand
// groups at most), so the triggers need no function of ours: any writer,
// even a plain SQLite connection, keeps the groups. The column has no type,
// so a value keeps its storage class.
constexpr std::string_view kCreateTable =
    "CREATE TABLE nibbet_facet_counts (frame_id TEXT NOT NULL, trashed INTEGER NOT NULL, mime "
    "NOT NULL, orientation INTEGER NOT NULL, sourced INTEGER NOT NULL, items INTEGER NOT NULL, "
    "PRIMARY KEY (frame_id, trashed, mime, orientation, sourced)) WITHOUT ROWID";

// The column a table of an earlier shape lacks: such a table is rebuilt.
constexpr std::string_view kNewestColumn = "sourced";

constexpr std::string_view kAddTo =
    "ON CONFLICT (frame_id, trashed, mime, orientation, sourced) DO UPDATE SET items = items + "
    "excluded.items";

// The group columns of item `row` with asset values from `asset` (a row
// alias, or NULL for none).
std::string group_columns(std::string_view row, std::string_view asset) {
  auto value = [&](std::string_view column, std::string_view fallback) {
    std::string asset_value = asset == "NULL" ? "NULL" : fmt::format("{}.{}", asset, column);
    return fmt::format("COALESCE({}, {}.{}{})", asset_value, row, column, fallback);
  };
  return fmt::format(
      "{0}.frame_id, {0}.deleted_at IS NOT NULL, {1}, {2}, {3}", row, value("mime_type", ", ''"),
      orientation_code_sql(value("width", ", 0"), value("height", ", 0")), sourced_sql(row));
}

// Adds `delta` to the group of item row `row` (NEW or OLD) with its asset,
// while filled in steps when the fill has passed the item (`position`).
std::string add_item(std::string_view row, int delta, std::string_view position) {
  // WHERE true keeps the upsert from reading as a join constraint.
  return fmt::format(
      "INSERT INTO nibbet_facet_counts (frame_id, trashed, mime, orientation, sourced, items) "
      "SELECT {}, {} FROM (SELECT 1) LEFT JOIN assets a ON a.id = {}.asset_id WHERE true{} {};",
      group_columns(row, "a"), delta, row, and_passed(position, fmt::format("{}.rowid", row)),
      kAddTo);
}

// Adds `delta` for every item that holds asset `asset_row` (NEW or OLD),
// with that asset's values, or with none when `with_asset` is false.
std::string add_holders(std::string_view asset_row, bool with_asset, int delta,
                        std::string_view position) {
  return fmt::format(
      "INSERT INTO nibbet_facet_counts (frame_id, trashed, mime, orientation, sourced, items) "
      "SELECT {}, {} * count(*) FROM nibbets x WHERE x.asset_id = {}.id{} GROUP BY 1, 2, 3, 4, 5 "
      "{};",
      group_columns("x", with_asset ? asset_row : "NULL"), delta, asset_row,
      and_passed(position, "x.rowid"), kAddTo);
}

std::string create_triggers(std::string_view position) {
  std::string out;
  auto trigger = [&](std::string_view name, std::string_view event, const std::string& body) {
    out += fmt::format("CREATE TRIGGER {} AFTER {} BEGIN {} END;\n", name, event, body);
  };
  auto item = [&](std::string_view row, int delta) { return add_item(row, delta, position); };
  auto holders = [&](std::string_view row, bool with_asset, int delta) {
    return add_holders(row, with_asset, delta, position);
  };
  trigger(kTriggers[0], "INSERT ON nibbets", item("NEW", 1));
  trigger(kTriggers[1], "DELETE ON nibbets", item("OLD", -1));
  trigger(kTriggers[2],
          "UPDATE OF frame_id, deleted_at, asset_id, mime_type, width, height, source_url, "
          "page_url ON nibbets",
          item("OLD", -1) + " " + item("NEW", 1));
  // An asset row appearing or going regroups the items that name it (none
  // while foreign keys hold, so these cost one index probe).
  trigger(kTriggers[3], "INSERT ON assets",
          holders("NEW", false, -1) + " " + holders("NEW", true, 1));
  trigger(kTriggers[4], "DELETE ON assets",
          holders("OLD", true, -1) + " " + holders("OLD", false, 1));
  // A repair: as the old row going and the new one coming.
  trigger(kTriggers[5], "UPDATE OF id, mime_type, width, height ON assets",
          holders("OLD", true, -1) + " " + holders("OLD", false, 1) + " " +
              holders("NEW", false, -1) + " " + holders("NEW", true, 1));
  return out;
}

// The groups of a range of items, added to those already counted.
std::string fill() {
  return fmt::format(
      "INSERT INTO nibbet_facet_counts (frame_id, trashed, mime, orientation, sourced, items) "
      "SELECT {}, count(*) FROM nibbets LEFT JOIN assets a ON a.id = nibbets.asset_id WHERE "
      "nibbets.rowid BETWEEN ?1 AND ?2 GROUP BY 1, 2, 3, 4, 5 {}",
      group_columns("nibbets", "a"), kAddTo);
}

// The table, its newest column and every trigger.
constexpr auto kParts = static_cast<std::int64_t>(kTriggers.size() + 2);

Result<std::int64_t> parts_present(db::Connection& conn) {
  std::string names = fmt::format("'{}'", kFacetCounts);
  for (std::string_view name : kTriggers) names += fmt::format(", '{}'", name);
  NIBBET_ASSIGN(auto present,
                conn.query_int64(fmt::format(
                    "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ({})) + (SELECT "
                    "count(*) FROM pragma_table_info('{}') WHERE name = '{}')",
                    names, kFacetCounts, kNewestColumn)));
  return present.value_or(0);
}

Result<bool> made(db::Connection& conn) {
  NIBBET_ASSIGN(std::int64_t present, parts_present(conn));
  return present == kParts;
}

const KeptTable& kept() {
  static constexpr std::string_view kCreate[] = {kCreateTable};
  static const KeptTable table{.name = kFacetCounts,
                               .create = kCreate,
                               .triggers = kTriggers,
                               .make_triggers = create_triggers,
                               .fill = fill(),
                               .made = made};
  return table;
}

}  // namespace

std::string sourced_sql(std::string_view row) {
  return fmt::format(
      "(NULLIF(trim({0}.source_url), '') IS NOT NULL OR NULLIF(trim({0}.page_url), '') IS NOT "
      "NULL)",
      row);
}

std::string orientation_code_sql(std::string_view width, std::string_view height) {
  return fmt::format(
      "CASE WHEN {0} > {1} THEN {2} WHEN {1} > {0} THEN {3} WHEN {0} = {1} AND {0} > 0 THEN {4} "
      "ELSE {5} END",
      width, height, static_cast<int>(Orientation::landscape),
      static_cast<int>(Orientation::portrait), static_cast<int>(Orientation::square),
      static_cast<int>(Orientation::none));
}

Status ensure_facet_counts(db::Connection& conn) {
  return ensure_kept(conn, kept());
}

Result<std::optional<KeptStep>> fill_facet_counts_step(db::Connection& conn, std::int64_t batch) {
  return fill_kept_step(conn, kept(), batch);
}

Result<bool> facet_counts_whole(db::Connection& conn) {
  return kept_whole(conn, kept());
}

Result<bool> facet_counts_present(db::Connection& conn) {
  // A table of an earlier shape cannot answer the conditions on the newest
  // column until it is rebuilt, nor one still filled in steps.
  NIBBET_ASSIGN(auto present,
                conn.query_int64(fmt::format(
                    "SELECT EXISTS (SELECT 1 FROM pragma_table_info('{0}') WHERE name = '{1}') AND "
                    "NOT EXISTS (SELECT 1 FROM main.sqlite_master WHERE name = '{0}_fill')",
                    kFacetCounts, kNewestColumn)));
  return present.value_or(0) > 0;
}

}  // namespace nibbet::nibbets
