#pragma once
// The free-text search's candidate index: a trigram index of the items'
// searched fields, lower-cased the way the search compares them.

#include <optional>
#include <string>
#include <string_view>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"

namespace nibbet::nibbets {

// `nibbet_search` holds, under the item's rowid, the lower-cased fields the
// free-text search reads (all but the frame's name) joined by U+001F; an
// item that is not in it is listed in `nibbet_search_stale`. Triggers of
// SQLite's own functions keep both right for every writer; a connection of
// ours indexes stale items in batches (the lower-casing is ours).
inline constexpr std::string_view kSearchTable = "nibbet_search";
// The item's fields the free-text search reads, in the order it joins them.
inline constexpr std::string_view kSearchedFields[] = {
    "title", "description", "note", "source_url", "page_url", "site_name", "creator_name",
};
inline constexpr std::string_view kSearchStale = "nibbet_search_stale";

// Creates or fills the index when missing and indexes what other writers
// left stale. When the index cannot be made, stand-ins on this connection
// make every item a candidate, so the search stays right, only slower.
Status ensure_search_index(db::Connection& conn);

// The same in steps, for a library opened without the index: whether it is
// whole; stand-ins until it is; the stored part made with every item stale
// (this connection's stand-ins dropped); then the stale items after `after`
// indexed, `batch` at a time, each batch its own transaction (false once
// none is left).
Result<bool> search_index_whole(db::Connection& conn);
Status add_search_stand_ins(db::Connection& conn);
Status start_search_index(db::Connection& conn);
Result<bool> index_stale_batch(db::Connection& conn, std::int64_t& after, int batch);

// How the index answers a search for `query` (trimmed and lower-cased):
// the MATCH text and whether its hits are exactly the items whose fields
// hold the query, or only candidates still to be tested. None when the
// index cannot answer (too short a query, or one holding U+0000 or U+001F).
struct SearchMatch {
  std::string phrase;
  bool exact = false;
};
std::optional<SearchMatch> search_match(std::string_view query);

}  // namespace nibbet::nibbets
