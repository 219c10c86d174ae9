#pragma once
// A table SQLite keeps from the items through triggers (the facet groups,
// the tag groups, the sort keys), made and filled either in one transaction
// or in steps of a bounded number of items (see kept_table.cpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::nibbets {

struct KeptTable {
  // The table. While it is filled in steps, `<name>_fill` holds how far.
  std::string_view name;
  // The table and its indexes, made empty.
  std::span<const std::string_view> create;
  // The name of every trigger.
  std::span<const std::string_view> triggers;
  // The statements making every trigger. While the table is filled in
  // steps, `position` is an SQL expression of the last item rowid the fill
  // has passed (empty once whole): triggers of a table whose rows add up
  // over several items count only the items at or below it, whose rows the
  // fill has made; the fill makes the others' from their rows as they are
  // when it gets there.
  std::function<std::string(std::string_view position)> make_triggers;
  // Adds the rows of the items with rowids from ?1 to ?2 to the table,
  // replacing any a trigger made for those items.
  std::string fill;
  // Whether every part (table, indexes, triggers) is there in the shape
  // made here, filled or not.
  std::function<Result<bool>(db::Connection&)> made;
};

// How many of `tables` (tables and indexes) and of `table`'s triggers are
// there, in one statement; none while a fill in steps is under way when
// `whole_only`.
Result<std::int64_t> kept_parts_present(db::Connection& conn, const KeptTable& table,
                                        std::span<const std::string_view> tables, bool whole_only);

// Whether a fill in steps is under way.
Result<bool> kept_filling(db::Connection& conn, const KeptTable& table);

// Whether the table answers queries: made here, and no fill under way.
Result<bool> kept_whole(db::Connection& conn, const KeptTable& table);

// Makes and fills what is missing in one transaction, an unfinished fill
// going on from where it stopped; writes nothing when it is whole.
Status ensure_kept(db::Connection& conn, const KeptTable& table);

// One step of the fill in steps, in a transaction of its own: the first
// makes the table empty with the triggers of a fill; each next one fills up
// to `batch` items; the one that reaches the last item makes the triggers
// of the whole table and ends the fill. None once the table is whole.
struct KeptStep {
  std::int64_t items = 0;   // items filled in this step
  std::int64_t filled = 0;  // items filled so far
  bool whole = false;       // this step ended the fill
};
Result<std::optional<KeptStep>> fill_kept_step(db::Connection& conn, const KeptTable& table,
                                               std::int64_t batch);

// The condition a trigger's write adds while the table is filled in steps,
// " AND " that item rowid `rowid` is at or below `position` (see
// KeptTable); nothing when `position` is empty.
std::string and_passed(std::string_view position, std::string_view rowid);

}  // namespace nibbet::nibbets
