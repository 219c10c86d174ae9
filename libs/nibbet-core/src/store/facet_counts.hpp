#pragma once
// Item counts per group of the values the scope and the format,
// orientation and source kind filters read: frame, trashed or not, the
// format (as stored), the orientation and whether the item has a source. SQLite keeps them through
// triggers on `nibbets` and `assets`, so the count of such a scope sums a few groups instead of
// visiting its items, whoever writes the library.

#include <optional>
#include <string>
#include <string_view>

#include "kept_table.hpp"
#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::nibbets {

inline constexpr std::string_view kFacetCounts = "nibbet_facet_counts";

// Creates and fills the counts with their triggers in one transaction when
// any of them is missing or a fill in steps is unfinished; writes nothing
// when all are there.
Status ensure_facet_counts(db::Connection& conn);

// One step of filling the counts in steps of up to `batch` items (see
// fill_kept_step); none once whole.
Result<std::optional<KeptStep>> fill_facet_counts_step(db::Connection& conn, std::int64_t batch);

// Whether the counts and every trigger are there, filled.
Result<bool> facet_counts_whole(db::Connection& conn);

// Whether the counts are there to be read (filled).
Result<bool> facet_counts_present(db::Connection& conn);

// The group code of an item's orientation, from its effective width and
// height with no value counted as 0: what the orientation filter compares.
enum class Orientation { none = 0, landscape = 1, portrait = 2, square = 3 };
std::string orientation_code_sql(std::string_view width, std::string_view height);

// Whether item row `row` has a source (a page or source address that is
// not blank): what the source kind filter tests, 1 or 0.
std::string sourced_sql(std::string_view row);

}  // namespace nibbet::nibbets
