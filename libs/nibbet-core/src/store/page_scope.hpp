#pragma once
// The scope of a page read as parts, one per condition: the form the page
// query defines and the form the statements run.

#include <optional>
#include <string>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/page_query.hpp"

namespace nibbet::nibbets {

// One condition of the scope: the form the page query defines (`sql`) and
// the form the statements run (`fast_sql`, with its own values; the same as
// `sql` unless given). `needs_frames` says whether the run form reads columns
// of the item's `frames` row, which otherwise is not joined.
struct ScopePart {
  std::string sql;
  std::vector<SqlValue> values;
  std::optional<std::string> fast_sql;
  std::vector<SqlValue> fast_values;
  bool needs_frames = false;
  bool only_scope = false;      // trash, frame or frame-state condition
  bool frame_scope = false;     // the frame condition (`sql` reads the item's frame alone)
  std::optional<bool> trashed;  // the trash condition's side
  // A condition whose few matches are best found first (colour, tags); the
  // item-state conditions then take `driven_sql`, written so that SQLite
  // tests them on those matches instead of starting from them.
  bool driver = false;
  std::optional<std::string> driven_sql;
  // A leading set read best on its own (the colours' assets): the frame
  // condition is tested on its matches, not paired with it in an index.
  bool leads_alone = false;
  // The form for reading rows in an index's order (with `fast_values`),
  // where the run form would steer SQLite to another index.
  std::optional<std::string> walk_sql;
  // The same condition on the groups of `nibbet_facet_counts`, with `values`:
  // given only where the groups hold what the condition reads.
  std::optional<std::string> count_sql;
  // The same on the groups of `nibbet_tag_counts` (with `values`), for the
  // scope's own conditions; and for a filter of one tag, that tag as
  // compared (the groups are summed for the one tag of that name).
  std::optional<std::string> tag_count_sql;
  std::optional<std::string> counted_tag;
  // For the tag filter, every tag as compared.
  std::vector<std::string> tag_names;
  // Whether the condition reads only what the active items' date index
  // holds (the item's date, id, frame and trash state).
  bool dated = false;
  // A bound on the capture time: the same on the kept keys' date (`k`),
  // with `values`.
  std::optional<std::string> date_keys_sql;
  // The same condition on the item's kept sort keys, joined as `k` (with
  // `values`), where a key holds what the condition reads exactly.
  std::optional<std::string> keys_sql;
  // A leading set through the kept sort keys (the size bounds): `sql` with
  // `values` for `fast_sql`, taken where the keys are there and `range`
  // (a count of the keys in the bounds, with `range_values`) finds few;
  // the count is then kept in `within`, at least the scope's count.
  struct Keyed {
    std::string sql;
    std::string walk;  // the walk form of `sql`, with the same values
    std::vector<SqlValue> values;
    std::string range;
    std::vector<SqlValue> range_values;
    // The bounds on the keys `k` kept from steering the plan (with
    // `values`), when the keys alone tell a match: for walking the keys in
    // another index's order, testing each entry's size.
    std::optional<std::string> probe;
    std::optional<std::int64_t> within;
  };
  std::optional<Keyed> keyed;
  // A text set found through the search index: the same condition tested
  // on each row (`row_sql` with `row_values`), for a plan another part
  // leads, and the rows the set's form reads one by one (`candidates`, the
  // index's hits and the items it does not hold yet, with `candidate_values`),
  // to tell about how large the set is.
  std::optional<std::string> row_sql;
  std::vector<SqlValue> row_values;
  std::optional<std::string> candidates;
  std::vector<SqlValue> candidate_values;
  // The set itself: a statement of the matches' rowids (with `fast_values`),
  // an item perhaps more than once; `fast_sql` tests a row's rowid in it.
  std::optional<std::string> matches;
  // For a text the index answers exactly: the count of its matches among
  // the active items of active frames (with `active_count_values`), read
  // from the index's hits without visiting them, given the facet groups.
  std::optional<std::string> active_count;
  std::vector<SqlValue> active_count_values;
  // The frame-state condition for the items of one frame, with that frame's
  // id as its one value: tested once instead of for each item.
  std::optional<std::string> one_frame_sql;
};

struct ScopeParts {
  std::vector<ScopePart> parts;
};

// The parts of the scope, in the order their conditions are joined.
Result<ScopeParts> build_scope_parts(const PageScope& scope);

// The statements' form: run forms of the parts, and whether the item's
// frame row must be joined.
struct RunScope {
  std::string condition;
  std::vector<SqlValue> values;
  // The same condition with the same values, written for reading the rows
  // in an index's order rather than from the colour, tag or text set.
  std::string walk_condition;
  // The same again, with the scope's own parts kept from steering the plan,
  // for reading every match of a wide scope in one pass over the table.
  std::string scan_condition;
  bool join_frames = false;
  bool only_scope = true;
  bool driven = false;  // a colour or tag condition leads
  bool dated = true;    // every part reads the date index's columns only
  // Set when every part has a count form: the scope's count is the sum of
  // the matching groups of `nibbet_facet_counts`.
  std::optional<std::string> count_condition;
  std::vector<SqlValue> count_values;
  // Set when one tag and the scope's own conditions are all there is: a
  // statement of one row giving the count from `nibbet_tag_counts` and the
  // tag's items in the whole library, or no row when more than one tag has
  // the name (their groups would count an item holding both twice).
  std::optional<std::string> tag_count;
  std::vector<SqlValue> tag_count_values;
  // Set when a part has a form on the kept keys and every other part a
  // form on the groups the keys carry too (frame, trash state, format,
  // orientation): the scope as a condition on the keys `k` alone.
  std::optional<std::string> keys_condition;
  std::vector<SqlValue> keys_values;
  // The same with the same values, the size bounds kept from steering the
  // plan, for walking the keys in the name order.
  std::optional<std::string> keys_walk_condition;
  // The keys in the range of a leading size part: at least the count.
  std::optional<std::int64_t> keyed_within;
  // With `tag_lookups`: the scope's own conditions on the tag orders' entries
  // (as `o`), each led by AND, with their values.
  std::string tag_entries;
  std::vector<SqlValue> tag_entries_values;
  // Set when tags and the scope's own conditions are all there is (with
  // `tag_entries`): for each tag of the filter, a statement listing the tags
  // of that name, each with its items in the scope's trash state, in the
  // scope and in the whole library, as `nibbet_tag_counts` counts them.
  std::vector<std::pair<std::string, std::vector<SqlValue>>> tag_lookups;
  // Set when a size range in one trash state is all there is: a statement
  // of one row giving the count from the kept size keys (those in the
  // range, less those of items in frames not active, found through the
  // facet groups' frames).
  std::optional<std::string> size_count;
  std::vector<SqlValue> size_count_values;
  // The count taken off there, alone (with `size_count_off_values`): what
  // the leading range's keys (`keyed_within`) hold beyond the count.
  std::optional<std::string> size_count_off;
  std::vector<SqlValue> size_count_off_values;
  // Set when a text the index answers exactly and the active items of
  // active frames are all there is: a statement of one row giving the count
  // (see `ScopePart::active_count`).
  std::optional<std::string> text_count;
  std::vector<SqlValue> text_count_values;
  // The text's candidates (`ScopePart::candidates`), which that count is
  // worth reading only when they outnumber the items it tests.
  std::string text_candidates;
  std::vector<SqlValue> text_candidate_values;
};

RunScope run_form(const ScopeParts& scope);

}  // namespace nibbet::nibbets
