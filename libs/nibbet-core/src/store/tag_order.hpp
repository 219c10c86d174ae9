#pragma once
// The tagged items of each tag in date order: one entry per pair of an
// item and one of its tag rows, keyed by the tag, the item's trash state and
// its date, so a page of one tag in a date order, however deep, is read by
// skipping entries of that tag alone instead of probing or sorting the
// tag's items. SQLite keeps the entries through triggers on `nibbets` and
// `nibbet_tags`, whoever writes the library.

#include <optional>
#include <string_view>

#include "kept_table.hpp"
#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::nibbets {

// `nibbet_tag_order` holds, per pair, the tag's id (`tag_id`), whether the
// item is trashed, its capture time, id and frame, keyed in that order but
// the frame. An entry is there whether or not the tag's own row is, as the
// tag groups count.
inline constexpr std::string_view kTagOrder = "nibbet_tag_order";

// Creates and fills the entries with their triggers in one transaction when
// any part is missing; writes nothing when all are there.
Status ensure_tag_order(db::Connection& conn);

// Whether the entries and every trigger are there.
// One step of building the entries in steps of `batch` items (see
// kept_table.hpp); none once they are whole.
Result<std::optional<KeptStep>> fill_tag_order_step(db::Connection& conn, std::int64_t batch);

Result<bool> tag_order_whole(db::Connection& conn);

}  // namespace nibbet::nibbets
