#pragma once
// The filtered page query behind the gallery: a scope (condition text and its
// bound values) from frame, trash flag and filter, an ordering from the sort
// mode, and the page records built from them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/json.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/store/models.hpp"
#include "nibbet/store/sql_functions.hpp"
#include "nibbet/store/trash.hpp"

namespace nibbet {

inline constexpr std::uint64_t kDefaultPageLimit = 60;
inline constexpr std::uint64_t kMaxPageLimit = 200;

// Which items a read covers and in which order.
struct PageScope {
  // Absent: every frame.
  std::optional<std::string> frame_id;
  // The frame's active subframes too, at any depth.
  bool include_descendants = false;
  // The trash instead of the active items.
  bool trashed = false;
  NibbetFilter filter;
  // Absent: newest first, or most recently trashed first in the trash.
  std::optional<std::string> sort_mode;

  bool operator==(const PageScope&) const = default;
};

// The rows of the ordered scope a page read returns.
struct PageWindow {
  std::uint64_t offset = 0;
  std::uint64_t limit = kDefaultPageLimit;
};

}  // namespace nibbet

namespace nibbet::nibbets {

// Creates the page query's own indexes when missing. The results never
// depend on them; without them the same statements are only slower.
Status ensure_query_indexes(db::Connection& conn);

// At opening: the same when every structure is there or the library is
// small (true); otherwise nothing is built (false), and what is missing
// answers through the plain forms until built step by step.
Result<bool> open_query_structures(db::Connection& conn);

// One step of building what an opening left missing, each its own short
// transaction (an index, or a batch of a kept table's items, of the colour
// index's assets or of the search index's items): what it built, or none
// when all is there.
struct BuildStep {
  std::string structure;
  std::int64_t search_indexed_to = 0;  // the last item rowid indexed, in search batches
  std::int64_t colours_filled = 0;     // the assets filled so far, in the colour index's steps
  std::int64_t items_filled = 0;       // the items filled so far, in a kept table's steps
};
// What the steps of one building carry from one to the next.
struct BuildCursor {
  std::int64_t search_after = 0;  // the search index's batches; -1 once done
  // The size of the batches, learnt per structure from how long the last
  // ones held the library.
  std::map<std::string, trash::Pacer, std::less<>> pacers;
};
Result<std::optional<BuildStep>> build_query_structure_step(db::Connection& conn,
                                                            BuildCursor& cursor);

inline constexpr std::size_t kMaxFilterTags = 32;
inline constexpr std::size_t kMaxFilterMimeTypes = 16;
// The palette algorithm whose colours the colour filter reads.
inline constexpr std::int64_t kPaletteAlgorithmVersion = 1;
// Palette colours below this coverage never match the colour filter.
inline constexpr double kMinColorCoverage = 0.01;

using SqlValue = std::variant<std::int64_t, double, std::string>;

// Conditions joined with " AND "; values bound in order to its anonymous `?`.
struct FilteredScope {
  std::string condition;
  std::vector<SqlValue> values;
};

// The scope's condition as the page query defines it; the sort mode plays
// no part in it.
Result<FilteredScope> build_filtered_scope(const PageScope& scope);
// The ORDER BY terms (without the keywords) of a sort mode in a view.
Result<std::string> filtered_order(const std::optional<std::string>& sort_mode, bool trashed);
// Adds "the column contains the text" when the text is not blank.
void push_contains_filter(std::vector<std::string>& conditions, std::vector<SqlValue>& values,
                          std::string_view column, const std::optional<std::string>& text);

// Binds `values` from parameter `first` on.
Status bind_values(db::Statement& stmt, const std::vector<SqlValue>& values, int first = 1);

}  // namespace nibbet::nibbets

namespace nibbet {

// One page with the two revisions it was read at, from one read transaction.
struct NibbetPageSnapshot {
  std::vector<Nibbet> items;
  std::uint64_t total = 0;
  std::string revision;
  std::string palette_revision;
};

// The gallery's page reply.
struct NibbetPage {
  std::vector<Nibbet> items;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  bool has_more = false;
  std::string revision;
  std::optional<std::string> palette_revision;
};

json::ordered to_json(const NibbetPage& page);

// The limit a page request gets: 60 when absent, held to 1..200.
std::uint64_t effective_page_limit(std::optional<std::uint64_t> limit);
// The reply for a snapshot read at `offset` and `limit`.
NibbetPage make_nibbet_page(NibbetPageSnapshot snapshot, std::uint64_t offset, std::uint64_t limit);

}  // namespace nibbet
