#pragma once
// The kept sort keys of the name, size and date orders: one row per item
// with the values those orders compare, indexed with the item's trash state
// first, so a page in any of them walks an index instead of sorting every
// item or reading every row it passes (and by frame for each order, so a
// frame's items are read in them).

#include <optional>
#include <string>
#include <string_view>

#include "kept_table.hpp"
#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::nibbets {

// `nibbet_sort_keys` holds, under the item's rowid (`item`), its id, whether
// it is trashed, the lower-cased title (`name`, '' for none), the effective
// file size (`size`, 0 for none), its date as stored (`captured_at`), and its
// frame, format, orientation and whether it has a source under the names and
// in the forms of the facet groups' columns (`frame_id`, `mime`,
// `orientation`, `sourced`), so a condition written for the groups reads the
// keys as well. Triggers of SQLite's own functions keep every row for any
// writer; they lower-case ASCII titles themselves and leave the others'
// `name` NULL, which a connection of ours fills at once through a trigger of
// its own (the lower-casing is ours).
inline constexpr std::string_view kSortKeys = "nibbet_sort_keys";

// Creates and fills the keys with their triggers in one transaction when
// any part is missing or a fill in steps is unfinished, and fills names
// other writers left open; writes nothing when all is there. Adds this
// connection's own trigger.
Status ensure_sort_keys(db::Connection& conn);

// One step of filling the keys in steps of up to `batch` items (see
// fill_kept_step); the last one ends as `ensure_sort_keys` does. None once
// whole.
Result<std::optional<KeptStep>> fill_sort_keys_step(db::Connection& conn, std::int64_t batch);

// Whether the table, its indexes and every trigger are there, filled.
Result<bool> sort_keys_whole(db::Connection& conn);

// Whether the keys can answer the order: all there (of this version), and
// for the name order no name left open.
Result<bool> sort_keys_ready(db::Connection& conn, bool name_order);

// A condition on the facet groups' columns (a scope's count form) as the
// same condition on the keys under `alias`; none when it reads a group
// column the keys do not carry.
std::optional<std::string> on_sort_keys(std::string_view group_condition, std::string_view alias);

}  // namespace nibbet::nibbets
