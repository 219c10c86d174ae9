#pragma once
// Item counts per tag, frame and trash state: what the count of a one-tag
// scope sums instead of visiting the tag's items. SQLite keeps them through
// triggers on `nibbets` and `nibbet_tags`, whoever writes the library.

#include <optional>
#include <string_view>

#include "kept_table.hpp"
#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::nibbets {

// `nibbet_tag_counts` holds, per (tag_id, frame_id, trashed), how many
// pairs of an item row and a `nibbet_tags` row naming it there are: a pair
// counts whether or not its tag row exists, so the reader sums the groups
// of the tags it finds.
inline constexpr std::string_view kTagCounts = "nibbet_tag_counts";

// Creates and fills the counts with their triggers in one transaction when
// any part is missing or a fill in steps is unfinished; writes nothing when
// all are there.
Status ensure_tag_counts(db::Connection& conn);

// One step of filling the counts in steps of up to `batch` items (see
// fill_kept_step); none once whole.
Result<std::optional<KeptStep>> fill_tag_counts_step(db::Connection& conn, std::int64_t batch);

// Whether the counts and every trigger are there, filled.
Result<bool> tag_counts_whole(db::Connection& conn);

// Whether the counts are there to be read (filled).
Result<bool> tag_counts_present(db::Connection& conn);

}  // namespace nibbet::nibbets
