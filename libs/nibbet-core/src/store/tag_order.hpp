#pragma once
// The tagged items of each tag in the page orders: one entry per pair of an
// item and one of its tag rows, keyed by the tag and the item's trash state,
// so a page of one tag, however deep, is read by skipping entries of that
// tag alone instead of probing or sorting the tag's items. SQLite keeps the
// entries through triggers on `nibbets`, `nibbet_tags` and `assets`,
// whoever writes the library.

#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::nibbets {

// `nibbet_tag_order` holds, per pair, the tag's id (`tag_id`), whether the
// item is trashed, its capture time, id and frame, and the name and size the
// kept sort keys hold for it (`name` NULL while left open: the stored
// triggers lower-case ASCII titles only, and a connection of ours fills the
// others at once). Its key leads the date orders; `nibbet_tag_order_by_name`
// and `nibbet_tag_order_by_size` lead the name and size orders. An entry is
// there whether or not the tag's own row is, as the tag groups count.
inline constexpr std::string_view kTagOrder = "nibbet_tag_order";

// Creates and fills the entries with their indexes and triggers in one
// transaction when any part is missing, and fills names other writers left
// open; writes nothing when all is there. Adds this connection's own
// trigger.
Status ensure_tag_order(db::Connection& conn);

// Whether the entries, their indexes and every trigger are there.
Result<bool> tag_order_whole(db::Connection& conn);

// Whether the entries can answer the order: all there, and for the name
// order no name left open.
Result<bool> tag_order_ready(db::Connection& conn, bool name_order);

}  // namespace nibbet::nibbets
