// Item lists and the reads of the filtered page query: one page with its
// revisions, and every id of a scope.

#include "nibbet/store/page_query.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "checkpointer.hpp"
#include "facet_counts.hpp"
#include "nibbet/store/palette_index.hpp"
#include "nibbet/store/store.hpp"
#include "page_scope.hpp"
#include "scope_memo.hpp"
#include "search_index.hpp"
#include "sort_keys.hpp"
#include "tag_counts.hpp"
#include "tag_order.hpp"

namespace nibbet {

namespace nibbets {

namespace {

// Indexes of our own for the page query, beside the schema's: a frame's
// items in date order (its pages walk its own items only), the trashed
// items in the orders of the trash with their frames (the trash is a small
// part of the library; a page deep in it tests each item's frame on the
// index alone), and the items by trash state in date order with their
// frames (a page deep in the default order, or every id of a date range,
// reads this index alone; the trash state leads, as in the schema's date
// index, so that SQLite prefers it to that one).
constexpr std::string_view kQueryIndexes[][2] = {
    {"idx_nibbets_frame_date",
     "CREATE INDEX IF NOT EXISTS idx_nibbets_frame_date ON nibbets(frame_id, deleted_at, "
     "captured_at, id)"},
    {"idx_nibbets_trash_deleted",
     "CREATE INDEX IF NOT EXISTS idx_nibbets_trash_deleted ON nibbets(deleted_at, id, frame_id) "
     "WHERE deleted_at IS NOT NULL"},
    {"idx_nibbets_trash_date",
     "CREATE INDEX IF NOT EXISTS idx_nibbets_trash_date ON nibbets(captured_at, id, frame_id) "
     "WHERE deleted_at IS NOT NULL"},
    {"idx_nibbets_active_date",
     "CREATE INDEX IF NOT EXISTS idx_nibbets_active_date ON nibbets(deleted_at, captured_at, id, "
     "frame_id)"},
};

// Indexes of earlier versions that those above or the kept colours replace:
// dropped once the others are there. The colour filter finds the colours
// near the wanted one in the kept colours' cells, so an index of the
// palette colours by OKLab coordinates would only cost a write for each
// colour and a long step of the building. The active items of each frame
// are counted from the facet groups, so an index of them would only cost
// a write for each item imported, trashed, restored or deleted.
constexpr std::string_view kRetiredIndexes[] = {
    "idx_nibbets_trashed_deleted", "idx_nibbets_trashed_date", "idx_asset_palette_colors_lab",
    "idx_nibbets_active_frame"};

Result<bool> index_present(db::Connection& conn, std::string_view name) {
  NIBBET_ASSIGN(auto present, conn.query_int64("SELECT count(*) FROM main.sqlite_master WHERE "
                                               "type = 'index' AND name = ?1",
                                               name));
  return present.value_or(0) > 0;
}

// An opening builds what is missing at once on a library of at most this
// many items (a new one, say), where that takes a moment; a larger one
// opens without and builds afterwards (`build_query_structure_step`).
constexpr std::int64_t kBuildAtOpening = 5000;
// The building's steps: about this long each, and never of fewer items, so
// that a loaded disk, where every commit costs its sync whatever it holds,
// does not split the building into tens of thousands of steps.
constexpr std::chrono::milliseconds kBuildStep{80};
constexpr std::size_t kBuildBatch = 512;
// Items indexed for the search per transaction while it is built.
constexpr int kSearchBatch = 2000;

}  // namespace

Status ensure_query_indexes(db::Connection& conn) {
  auto indexes = [&]() -> Status {
    for (const auto& [name, sql] : kQueryIndexes) {
      // Look first, so an opening that finds them writes nothing.
      NIBBET_ASSIGN(bool present, index_present(conn, name));
      if (!present) NIBBET_TRY(conn.execute(sql));
    }
    for (std::string_view name : kRetiredIndexes) {
      NIBBET_ASSIGN(bool present, index_present(conn, name));
      if (present) NIBBET_TRY(conn.execute(fmt::format("DROP INDEX {}", name)));
    }
    return {};
  };
  // Each structure answers for itself when missing, so one that cannot be
  // made does not keep the others from being made.
  Status first = ensure_search_index(conn);
  for (Status next : {indexes(), ensure_facet_counts(conn), ensure_tag_counts(conn),
                      ensure_palette_index(conn), ensure_sort_keys(conn), ensure_tag_order(conn)}) {
    if (first && !next) first = std::move(next);
  }

  return first;
}

Result<bool> open_query_structures(db::Connection& conn) {
  auto at_most = [&](std::string_view table) -> Result<std::int64_t> {
    NIBBET_ASSIGN(auto n,
                  conn.query_int64(fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} LIMIT {})",
                                               table, kBuildAtOpening + 1)));
    return n.value_or(0);
  };
  NIBBET_ASSIGN(bool search, search_index_whole(conn));
  NIBBET_ASSIGN(bool colours, palette_index_whole(conn));
  NIBBET_ASSIGN(bool counts, facet_counts_whole(conn));
  NIBBET_ASSIGN(bool tag_counts, tag_counts_whole(conn));
  NIBBET_ASSIGN(bool keys, sort_keys_whole(conn));
  NIBBET_ASSIGN(bool tag_order, tag_order_whole(conn));
  // An index left half filled (the building stopped) is filled in steps too.
  bool backlog = false;
  if (search) {
    NIBBET_ASSIGN(std::int64_t stale, at_most(kSearchStale));
    backlog = stale > kBuildAtOpening;
  }
  bool whole = search && !backlog && colours && counts && tag_counts && keys && tag_order;
  for (const auto& [name, sql] : kQueryIndexes) {
    NIBBET_ASSIGN(bool present, index_present(conn, name));
    whole = whole && present;
  }
  for (std::string_view name : kRetiredIndexes) {
    NIBBET_ASSIGN(bool present, index_present(conn, name));
    whole = whole && !present;
  }
  if (!whole) {
    NIBBET_ASSIGN(std::int64_t items, at_most("nibbets"));
    whole = items <= kBuildAtOpening;
  }
  if (whole) {
    NIBBET_TRY(ensure_query_indexes(conn));
    return true;
  }
  // What is there gets this connection's own parts; what is not answers
  // through the plain form until built.
  NIBBET_TRY(!search   ? add_search_stand_ins(conn)
             : backlog ? start_search_index(conn)
                       : ensure_search_index(conn));
  NIBBET_TRY(colours ? ensure_palette_index(conn) : add_palette_stand_in(conn));
  if (keys) NIBBET_TRY(ensure_sort_keys(conn));
  return false;
}

Result<std::optional<BuildStep>> build_query_structure_step(db::Connection& conn,
                                                            BuildCursor& cursor) {
  // A statement SQLite cannot split: each index is made in one step.
  for (const auto& [name, sql] : kQueryIndexes) {
    NIBBET_ASSIGN(bool present, index_present(conn, name));
    if (present) continue;
    NIBBET_TRY(conn.execute(sql));
    return BuildStep{std::string(name)};
  }
  for (std::string_view name : kRetiredIndexes) {
    NIBBET_ASSIGN(bool present, index_present(conn, name));
    if (!present) continue;
    NIBBET_TRY(conn.execute(fmt::format("DROP INDEX {}", name)));
    return BuildStep{std::string(name)};
  }
  // The rest in batches, each sized from how long the last of its structure
  // held the library (the waiting for it included).
  auto pacer = [&](std::string_view structure) -> trash::Pacer& {
    auto it = cursor.pacers.find(structure);
    if (it == cursor.pacers.end()) {
      it = cursor.pacers.emplace(structure, trash::Pacer{kBuildStep, kBuildBatch}).first;
    }
    return it->second;
  };
  using Clock = std::chrono::steady_clock;
  using KeptFill = Result<std::optional<KeptStep>> (*)(db::Connection&, std::int64_t);
  constexpr std::pair<std::string_view, KeptFill> kKept[] = {
      {kFacetCounts, fill_facet_counts_step},
      {kTagCounts, fill_tag_counts_step},
      {kTagOrder, fill_tag_order_step},
      // Last, so that its final step fills the names other writers left
      // open meanwhile.
      {kSortKeys, fill_sort_keys_step},
  };
  for (const auto& [name, fill] : kKept) {
    trash::Pacer& paced = pacer(name);
    const auto start = Clock::now();
    NIBBET_ASSIGN(std::optional<KeptStep> step,
                  fill(conn, static_cast<std::int64_t>(paced.size())));
    if (!step) continue;
    paced.took(Clock::now() - start, static_cast<std::size_t>(step->items));
    return BuildStep{.structure = std::string(name), .items_filled = step->filled};
  }
  {
    trash::Pacer& paced = pacer(kPaletteSearchColors);
    const auto start = Clock::now();
    NIBBET_ASSIGN(std::optional<PaletteFillStep> coloured,
                  fill_palette_index_step(conn, static_cast<std::int64_t>(paced.size())));
    if (coloured) {
      paced.took(Clock::now() - start, static_cast<std::size_t>(coloured->assets));
      return BuildStep{.structure = std::string(kPaletteSearchColors),
                       .colours_filled = coloured->filled};
    }
  }
  NIBBET_ASSIGN(bool search, search_index_whole(conn));
  if (!search) {
    NIBBET_TRY(start_search_index(conn));
    cursor.search_after = 0;
    return BuildStep{std::string(kSearchTable)};
  }
  if (cursor.search_after >= 0) {
    // Stale items left by the start above, or by an earlier building. The
    // batches are not paced: each writes a segment of the index, whose
    // merges cost about as much whatever the batch, so smaller ones would
    // take as long each and many more of them.
    NIBBET_ASSIGN(bool more, index_stale_batch(conn, cursor.search_after, kSearchBatch));
    if (more) return BuildStep{std::string(kSearchTable), cursor.search_after};
    cursor.search_after = -1;
  }
  return std::nullopt;
}

Status bind_values(db::Statement& stmt, const std::vector<SqlValue>& values, int first) {
  int index = first;
  for (const SqlValue& value : values) {
    NIBBET_TRY(std::visit([&](const auto& v) { return stmt.bind(index, v); }, value));
    ++index;
  }
  return {};
}

}  // namespace nibbets

// --- records -------------------------------------------------------------------

json::ordered to_json(const NibbetPage& page) {
  json::ordered j = json::ordered::object();
  json::ordered items = json::ordered::array();
  for (const Nibbet& n : page.items) items.push_back(to_json(n));
  j["items"] = std::move(items);
  j["offset"] = page.offset;
  j["limit"] = page.limit;
  j["total"] = page.total;
  j["hasMore"] = page.has_more;
  j["revision"] = page.revision;
  j["paletteRevision"] =
      page.palette_revision ? json::ordered(*page.palette_revision) : json::ordered(nullptr);
  return j;
}

std::uint64_t effective_page_limit(std::optional<std::uint64_t> limit) {
  std::uint64_t value = limit.value_or(kDefaultPageLimit);
  if (value < 1) return 1;
  return value > kMaxPageLimit ? kMaxPageLimit : value;
}

NibbetPage make_nibbet_page(NibbetPageSnapshot snapshot, std::uint64_t offset,
                            std::uint64_t limit) {
  NibbetPage page;
  page.items = std::move(snapshot.items);
  page.offset = offset;
  page.limit = limit;
  page.total = snapshot.total;
  std::uint64_t end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
  page.has_more = end < snapshot.total;
  page.revision = std::move(snapshot.revision);
  page.palette_revision = std::move(snapshot.palette_revision);
  return page;
}

namespace {

Result<std::vector<Nibbet>> collect_nibbets(db::Statement& stmt) {
  std::vector<Nibbet> out;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(Nibbet n, map_nibbet(stmt));
    out.push_back(std::move(n));
  }
  return out;
}

constexpr std::string_view kFrameActive =
    "EXISTS (SELECT 1 FROM frames WHERE frames.id = nibbets.frame_id AND frames.deleted_at IS "
    "NULL)";

constexpr std::int64_t kSqlMax = std::numeric_limits<std::int64_t>::max();

// How the rows of a read are put in order: by the order's own terms, or by
// the kept keys of the name and size orders (`keyed`), which are either
// walked in their index's order (`walk`) or looked up for each match.
struct Ordering {
  std::string order;
  bool keyed = false;
  bool walk = false;
  bool trashed = false;
};

// FROM clause of the counts, the page keys and the id lists. SQLite keeps a
// left join it does not need, so the asset row is joined only when a
// condition or the ordering reads it.
std::string from_clause(const nibbets::RunScope& scope, const Ordering* ordering = nullptr) {
  std::string_view order = ordering != nullptr ? std::string_view(ordering->order) : "";
  bool assets = scope.condition.find("assets.") != std::string::npos ||
                order.find("assets.") != std::string_view::npos;
  std::string out = "FROM nibbets";
  if (ordering != nullptr && ordering->keyed) {
    // CROSS JOIN fixes which side leads.
    out = ordering->walk ? "FROM nibbet_sort_keys k CROSS JOIN nibbets ON nibbets.rowid = k.item"
                         : "FROM nibbets CROSS JOIN nibbet_sort_keys k ON k.item = nibbets.rowid";
  }
  if (assets) out += " LEFT JOIN assets ON assets.id = nibbets.asset_id";
  if (scope.join_frames) out += " INNER JOIN frames ON frames.id = nibbets.frame_id";
  return out;
}

// The WHERE condition of a read in `ordering`. Every id of a scope without
// kept keys is best read in the run form, which counts from covering
// indexes, and sorted.
std::string where_clause(const nibbets::RunScope& scope, const Ordering& ordering,
                         bool page = true) {
  if (ordering.keyed && ordering.walk) {
    // The keys' own trash state leads the index, so a walk of the trash
    // reads trashed items only.
    return fmt::format("k.trashed = {} AND {}", ordering.trashed ? 1 : 0, scope.walk_condition);
  }
  return ordering.walk && page ? scope.walk_condition : scope.condition;
}

// The order by the kept keys, for the sorts that have them: the same terms
// as the sort's own (the keys are those terms' values, `k.id` the item's id).
std::optional<std::string> keyed_order(const std::optional<std::string>& sort_mode) {
  if (sort_mode == "name") return std::string("k.name ASC, k.id ASC");
  if (sort_mode == "largest") return std::string("k.size DESC, k.id DESC");
  return std::nullopt;
}

// A part the kept keys can find (a size range) leads when the keys are
// there and hold few items in its range: at most a quarter of the library.
Status lead_by_sort_keys(db::Connection& conn, nibbets::ScopeParts& parts) {
  std::optional<std::int64_t> items;  // known once the keys are found there
  for (nibbets::ScopePart& part : parts.parts) {
    if (!part.keyed) continue;
    if (!items) {
      NIBBET_ASSIGN(bool ready, nibbets::sort_keys_ready(conn, false));
      if (!ready) return {};
      NIBBET_ASSIGN(auto last, conn.query_int64("SELECT COALESCE(max(rowid), 0) FROM nibbets"));
      items = last.value_or(0);
    }
    NIBBET_ASSIGN(db::Statement stmt, conn.prepare(part.keyed->range));
    NIBBET_TRY(nibbets::bind_values(stmt, part.keyed->range_values));
    NIBBET_TRY(stmt.expect_row());
    NIBBET_ASSIGN(std::int64_t within, stmt.int64_at(0));
    if (within * 4 > *items) continue;
    nibbets::ScopePart::Keyed& keyed = *part.keyed;
    part.fast_sql = std::move(keyed.sql);
    part.walk_sql = std::move(keyed.walk);
    part.fast_values = std::move(keyed.values);
    part.driver = true;
    keyed.within = within;
  }
  return {};
}

// The sums of the facet groups matching `condition` (with `values`).
Result<std::int64_t> group_sum(db::Connection& conn, const std::string& condition,
                               const std::vector<nibbets::SqlValue>& values) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(fmt::format("SELECT COALESCE(sum(items), 0) FROM {} WHERE {}",
                                         nibbets::kFacetCounts, condition)));
  NIBBET_TRY(nibbets::bind_values(stmt, values));
  NIBBET_TRY(stmt.expect_row());
  return stmt.int64_at(0);
}

// The matches of a text in a date range, found by rowid: the range's items
// read from the date index alone, the text's set read through, and the
// items in both kept in the range's order (`ids` too, when asked).
struct RangeMatches {
  std::vector<std::int64_t> rowids;
  std::vector<std::string> ids;
  bool ordered = false;  // read in the order asked for
};

// How a date range that leads is read: in `order` (a date order), or in
// any order when none, with the ids kept when `ids`.
struct RangeRead {
  std::optional<std::string> order;
  bool ids = false;
};

// The range leads (`led`): the text part then takes its form for each row,
// unless its matches are known already (`matches`).
struct DatesLead {
  bool led = false;
  std::optional<RangeMatches> matches;
};

// A set row costs a fraction of a row tested for the text: the set is read
// through when it holds about this many rows or fewer for each row of the
// range.
constexpr std::int64_t kSetRowsPerRangeRow = 6;
// Matches read in an order of their own are listed in one statement, which
// SQLite's bound on a statement's length keeps to some tens of thousands.
constexpr std::size_t kListedMatchesMost = 50'000;

// The items of a range are marked in one byte per rowid between its first
// and last, for rowids spread no wider than this.
constexpr std::int64_t kMarkedRowidsMost = 1 << 23;

// The matches of `set` (a statement of rowids, `stepped` of them read
// already) among `range` (rowids and ids in their order), or none when the
// set holds more than `most` rows or the range's rowids spread too wide.
Result<std::optional<RangeMatches>> intersect(db::Statement& set, std::vector<std::int64_t> stepped,
                                              RangeMatches range, std::int64_t most) {
  if (range.rowids.empty()) return RangeMatches{};
  const auto [lo, hi] = std::minmax_element(range.rowids.begin(), range.rowids.end());
  const std::int64_t first = *lo;
  if (static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(first) >=
      static_cast<std::uint64_t>(kMarkedRowidsMost)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> marks(static_cast<std::size_t>(*hi - first + 1), 0);
  for (std::int64_t rowid : range.rowids) marks[static_cast<std::size_t>(rowid - first)] = 1;
  auto mark = [&](std::int64_t rowid) {
    if (rowid < first || rowid > *hi) return;
    std::uint8_t& at = marks[static_cast<std::size_t>(rowid - first)];
    if (at != 0) at = 2;
  };
  for (std::int64_t rowid : stepped) mark(rowid);
  for (auto read = static_cast<std::int64_t>(stepped.size());; ++read) {
    NIBBET_ASSIGN(bool row, set.step());
    if (!row) break;
    if (read >= most) return std::nullopt;
    NIBBET_ASSIGN(std::int64_t rowid, set.int64_at(0));
    mark(rowid);
  }
  RangeMatches out;
  const bool ids = !range.ids.empty();
  for (std::size_t i = 0; i < range.rowids.size(); ++i) {
    if (marks[static_cast<std::size_t>(range.rowids[i] - first)] != 2) continue;
    out.rowids.push_back(range.rowids[i]);
    if (ids) out.ids.push_back(std::move(range.ids[i]));
  }
  return out;
}

// Whether the items of a date range are best read in date order and the
// text tested on each, rather than the text's set found through the search
// index and each match's date tested: when the set would read at least as
// many rows one by one as the range holds. Neither size is kept, so both
// are read a row at a time in turn until one ends: the weighing reads about
// twice the smaller of the two, and a rare text beside a wide range stays
// as cheap as its own set. The text part then takes its form for each row.
// When the range ends first, its items are known from the date index: the
// set is read on while it stays within some rows for each of them, and the
// matches are then those items the set holds, found without an item row
// (`how` tells the order the range is read in).
Result<DatesLead> dates_lead(db::Connection& conn, nibbets::ScopeParts& parts,
                             const RangeRead& how) {
  nibbets::ScopePart* text = nullptr;
  nibbets::ScopeParts dated;
  bool bounded = false;
  for (nibbets::ScopePart& part : parts.parts) {
    if (part.driver) {
      if (text != nullptr || !part.row_sql || !part.candidates) return DatesLead{};
      text = &part;
    }
    if (part.dated) {
      dated.parts.push_back(part);
      bounded = bounded || !part.only_scope;
    }
  }
  if (text == nullptr || !bounded) return DatesLead{};
  // Every other part is read from the date index; the set is then read
  // through to find the matches. Not in a frame: in date order the frames'
  // items would be read from the date index of every item.
  const bool framed = std::any_of(dated.parts.begin(), dated.parts.end(),
                                  [](const nibbets::ScopePart& part) { return part.frame_scope; });
  const bool whole = text->matches && !framed && dated.parts.size() + 1 == parts.parts.size();
  const nibbets::RunScope range = nibbets::run_form(dated);
  NIBBET_ASSIGN(db::Statement in_range,
                conn.prepare(fmt::format("SELECT nibbets.rowid, nibbets.id FROM nibbets WHERE {}{}",
                                         range.walk_condition,
                                         whole && how.order ? " ORDER BY " + *how.order : "")));
  NIBBET_TRY(nibbets::bind_values(in_range, range.values));
  NIBBET_ASSIGN(db::Statement in_set, conn.prepare(whole ? *text->matches : *text->candidates));
  NIBBET_TRY(nibbets::bind_values(in_set, whole ? text->fast_values : text->candidate_values));
  RangeMatches items;
  std::vector<std::int64_t> stepped;
  for (;;) {
    NIBBET_ASSIGN(bool row, in_range.step());
    if (!row) break;
    if (whole) {
      NIBBET_ASSIGN(std::int64_t rowid, in_range.int64_at(0));
      items.rowids.push_back(rowid);
      if (how.ids) {
        NIBBET_ASSIGN(std::string id, in_range.text_at(1));
        items.ids.push_back(std::move(id));
      }
    }
    NIBBET_ASSIGN(bool candidate, in_set.step());
    if (!candidate) return DatesLead{};  // fewer candidates than rows
    if (whole) {
      NIBBET_ASSIGN(std::int64_t rowid, in_set.int64_at(0));
      stepped.push_back(rowid);
    }
  }
  DatesLead out;
  out.led = true;
  // The index's hits come in rowid order, and a text's items lie spread
  // over the rowids: the set holds about as many rows for every part of the
  // rowids as it held up to the last row read. It is read through only if
  // that tells at most `kSetRowsPerRangeRow` rows for each of the range's
  // (read no further than twice as many). Matches in an order of their own
  // are listed for it, as many as the range may hold.
  bool through =
      whole && !stepped.empty() && (how.order || items.rowids.size() <= kListedMatchesMost);
  if (through) {
    NIBBET_ASSIGN(auto last, conn.query_int64("SELECT COALESCE(max(rowid), 0) FROM nibbets"));
    const auto first = static_cast<double>(stepped.front());
    const double read = static_cast<double>(stepped.back()) - first;
    const double span = static_cast<double>(last.value_or(0)) - first;
    through = read > 0 && span <= read * kSetRowsPerRangeRow;
  }
  if (through) {
    const auto most = static_cast<std::int64_t>(items.rowids.size()) * kSetRowsPerRangeRow * 2;
    NIBBET_ASSIGN(out.matches, intersect(in_set, std::move(stepped), std::move(items), most));
    if (out.matches) out.matches->ordered = how.order.has_value();
  }
  text->fast_sql = std::move(text->row_sql);
  text->fast_values = std::move(text->row_values);
  text->driver = false;
  return out;
}

constexpr std::int64_t kFirstBound = 256;

// A text whose candidates are fewer than `kFirstBound` (a rare word) is read
// from them: they are listed once, and the text's set, and what tells its
// size, read that list instead of asking the search index again, each ask
// costing the reading of the text's trigrams in the index however few
// items hold them all. Whether the text's candidates reach the bound
// (none when the scope has no such text).
Result<std::optional<bool>> list_rare_text(db::Connection& conn, nibbets::ScopeParts& parts) {
  nibbets::ScopePart* text = nullptr;
  for (nibbets::ScopePart& part : parts.parts) {
    if (!part.candidates || !part.row_sql || part.row_values.empty()) continue;
    if (text != nullptr) return std::nullopt;
    text = &part;
  }
  if (text == nullptr) return std::nullopt;
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(fmt::format("{} LIMIT {}", *text->candidates, kFirstBound)));
  NIBBET_TRY(nibbets::bind_values(stmt, text->candidate_values));
  std::string listed;
  std::int64_t candidates = 0;
  for (;; ++candidates) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::int64_t rowid, stmt.int64_at(0));
    listed += fmt::format("{}{}", listed.empty() ? "" : ", ", rowid);
  }
  if (candidates >= kFirstBound) return true;
  // The candidates whose fields hold the text, and the items of frames
  // whose name does, as the set's own form finds them.
  std::string fields;
  for (std::string_view field : nibbets::kSearchedFields) fields += fmt::format(", n.{}", field);
  text->matches = fmt::format(
      "SELECT n.rowid FROM nibbets n WHERE n.rowid IN ({}) AND nibbet_has(?{}) UNION ALL SELECT "
      "rowid FROM nibbets WHERE frame_id IN (SELECT id FROM frames WHERE nibbet_has(?, "
      "frames.name))",
      listed, fields);
  text->fast_sql = fmt::format("nibbets.rowid IN ({})", *text->matches);
  const nibbets::SqlValue query = text->row_values.front();
  text->fast_values = {query, query};
  text->candidates = fmt::format("SELECT rowid FROM nibbets WHERE rowid IN ({})", listed);
  text->candidate_values.clear();
  return false;
}

// Whether the items of the trash are best tested for the text one by one,
// rather than the text's set found through the search index and each match
// visited: when the set has more candidates than the trash has items (the
// facet groups count those). The text part then takes its form for each
// row. (A frame's items are not: each test costs more than a visit, and
// the frames of a large library hold many.)
Status scope_leads(db::Connection& conn, const PageScope& page_scope, nibbets::ScopeParts& parts) {
  if (!page_scope.trashed) return {};
  nibbets::ScopePart* text = nullptr;
  for (nibbets::ScopePart& part : parts.parts) {
    if (!part.driver) continue;
    if (text != nullptr || !part.row_sql || !part.candidates) return {};
    text = &part;
  }
  if (text == nullptr) return {};
  NIBBET_ASSIGN(bool counted, nibbets::facet_counts_present(conn));
  if (!counted) return {};
  PageScope unfiltered = page_scope;
  unfiltered.filter = {};
  NIBBET_ASSIGN(nibbets::ScopeParts scope_parts, nibbets::build_scope_parts(unfiltered));
  const nibbets::RunScope scope = nibbets::run_form(scope_parts);
  if (!scope.count_condition) return {};
  NIBBET_ASSIGN(std::int64_t items, group_sum(conn, *scope.count_condition, scope.count_values));
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(fmt::format("SELECT count(*) FROM ({} LIMIT ?)", *text->candidates)));
  NIBBET_TRY(nibbets::bind_values(stmt, text->candidate_values));
  NIBBET_TRY(stmt.bind(static_cast<int>(text->candidate_values.size()) + 1, items + 1));
  NIBBET_TRY(stmt.expect_row());
  NIBBET_ASSIGN(std::int64_t candidates, stmt.int64_at(0));
  if (candidates <= items) return {};
  text->fast_sql = std::move(text->row_sql);
  text->fast_values = std::move(text->row_values);
  text->driver = false;
  return {};
}

// What both reads of a scope start from: the frame checked, the scope and
// its ordering built, then the connection held in one read transaction.
struct PreparedRead {
  nibbets::RunScope scope;
  Ordering ordering;
  bool common_text = false;  // the text's candidates reach `kFirstBound`
  // A date range leads a text in an order other than the dates: every match
  // is read through the date index, the text tested on each, and sorted.
  bool dates_sorted = false;
  // Or the range's matches are known, in the date order or to be sorted.
  std::optional<RangeMatches> range_matches;
  ConnGuard conn;
  db::Transaction tx;  // declared after the guard, so it ends while the lock is held
};

// `window` is checked only for the page read.
Result<PreparedRead> prepare_read(const Store& core, const PageScope& scope,
                                  const std::optional<PageWindow>& window) {
  if (scope.frame_id) NIBBET_TRY(core.get_frame(*scope.frame_id));
  NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(scope));
  Ordering ordering;
  ordering.trashed = scope.trashed;
  NIBBET_ASSIGN(ordering.order, nibbets::filtered_order(scope.sort_mode, scope.trashed));
  if (window && window->limit > static_cast<std::uint64_t>(kSqlMax)) {
    return fail(CoreError::invalid_input("Nibbet page limit is too large"));
  }
  if (window && window->offset > static_cast<std::uint64_t>(kSqlMax)) {
    return fail(CoreError::invalid_input("Nibbet page offset is too large"));
  }
  NIBBET_ASSIGN(ConnGuard conn, core.conn());
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn, db::Transaction::Mode::Deferred));
  std::optional<bool> common_text;
  if (window) {
    NIBBET_ASSIGN(common_text, list_rare_text(*conn, parts));
  }
  NIBBET_TRY(lead_by_sort_keys(*conn, parts));
  const bool date_order = !scope.trashed && (!scope.sort_mode || scope.sort_mode == "newest" ||
                                             scope.sort_mode == "oldest");
  bool dates_sorted = false;
  std::optional<RangeMatches> range_matches;
  if (window && !scope.trashed && (scope.filter.captured_after || scope.filter.captured_before)) {
    // A page of a wide text in a narrow date range is counted and read
    // through the date index: the matches found by rowid, else the text
    // tested on each row, walked in date order or every match read once and
    // sorted.
    RangeRead how;
    if (date_order) how.order = ordering.order;
    NIBBET_ASSIGN(DatesLead led, dates_lead(*conn, parts, how));
    range_matches = std::move(led.matches);
    dates_sorted = led.led && !date_order && !range_matches;
  }
  if (window) NIBBET_TRY(scope_leads(*conn, scope, parts));
  nibbets::RunScope run = nibbets::run_form(parts);
  if (std::optional<std::string> keyed = keyed_order(scope.sort_mode)) {
    // Without the keys (or with names another writer left open) the sort's
    // own terms order the rows.
    NIBBET_ASSIGN(bool ready, nibbets::sort_keys_ready(*conn, scope.sort_mode == "name"));
    if (ready) {
      ordering.order = std::move(*keyed);
      ordering.keyed = true;
    }
  }
  return PreparedRead{std::move(run), std::move(ordering),      common_text.value_or(false),
                      dates_sorted,   std::move(range_matches), std::move(conn),
                      std::move(tx)};
}

// Whether a page of `count` matches is read best by walking an ordered index
// of about `visited` entries, testing each, or by finding the matches first
// and sorting them: a walk reads about (offset + limit) * visited / count
// entries, and is taken while that stays well under `found`, the entries
// the other way reads (the matches themselves, or the whole set that leads
// to them, each of which costs more than a step of the walk).
bool walk_pays(std::uint64_t offset, std::uint64_t limit, std::int64_t count, std::int64_t visited,
               std::int64_t found, double margin) {
  if (count <= 0) return false;
  const double reads = static_cast<double>(offset + limit) * static_cast<double>(visited) /
                       static_cast<double>(count);
  return reads * margin <= static_cast<double>(found);
}

// About how many entries a walk visits: the trash, whose own indexes or
// keys lead there; a frame's items, whose index leads a walk in date order;
// else the whole library.
Result<std::int64_t> walked_entries(db::Connection& conn, const Ordering& ordering,
                                    const PageScope& scope) {
  if (ordering.trashed) {
    NIBBET_ASSIGN(auto n, conn.query_int64("SELECT count(*) FROM nibbets WHERE deleted_at IS NOT "
                                           "NULL"));
    return n.value_or(0);
  }
  if (!ordering.keyed && scope.frame_id && !scope.include_descendants) {
    NIBBET_ASSIGN(auto n, conn.query_int64("SELECT count(*) FROM nibbets WHERE frame_id = ?1 AND "
                                           "deleted_at IS NULL",
                                           *scope.frame_id));
    return n.value_or(0);
  }
  NIBBET_ASSIGN(auto n, conn.query_int64("SELECT COALESCE(max(rowid), 0) FROM nibbets"));
  return n.value_or(0);
}

// The count of a one-tag scope from the tag groups, with the tag's items
// in the whole library, when the groups are there and can tell it.
struct TagCount {
  std::int64_t scope = 0;
  std::int64_t tagged = 0;
  std::string id;
  std::int64_t entries = 0;  // the tag's entries in the scope's trash state
};
Result<std::optional<TagCount>> tag_group_count(db::Connection& conn,
                                                const nibbets::RunScope& scope) {
  NIBBET_ASSIGN(bool present, nibbets::tag_counts_present(conn));
  if (!present) return std::nullopt;
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare(*scope.tag_count));
  NIBBET_TRY(nibbets::bind_values(stmt, scope.tag_count_values));
  NIBBET_ASSIGN(bool row, stmt.step());
  if (!row) return std::nullopt;
  TagCount out;
  NIBBET_ASSIGN(out.scope, stmt.int64_at(0));
  NIBBET_ASSIGN(out.tagged, stmt.int64_at(1));
  // No tag of the name: nothing to read further.
  if (!stmt.is_null(2)) {
    NIBBET_ASSIGN(out.id, stmt.text_at(2));
  }
  NIBBET_ASSIGN(out.entries, stmt.int64_at(3));
  return out;
}

// The order of a page on the tag orders' entries, for the orders they hold
// (the dates), with its columns and the same order as a compound's.
struct EntriesOrder {
  std::string_view order;
  std::string_view keys;    // the columns of the order, the id last
  std::string_view merged;  // the order on those columns as a compound's
};
std::optional<EntriesOrder> tag_entries_order(const PageScope& scope) {
  const std::string mode = scope.sort_mode.value_or(scope.trashed ? "deleted" : "newest");
  if (mode == "newest") {
    return EntriesOrder{"o.captured_at DESC, o.id DESC", "o.captured_at, o.id", "1 DESC, 2 DESC"};
  }
  if (mode == "oldest") {
    return EntriesOrder{"o.captured_at ASC, o.id ASC", "o.captured_at, o.id", "1 ASC, 2 ASC"};
  }
  return std::nullopt;
}

// The rows of the ids `stmt` gives (in its column `column`) within the
// window, counted into `count`; every id in `every` when given.
Status window_rows(db::Connection& conn, db::Statement& stmt, int column, std::uint64_t offset,
                   std::uint64_t limit, std::int64_t& count, std::vector<std::int64_t>& rows,
                   std::vector<std::string>* every = nullptr) {
  NIBBET_ASSIGN(db::Statement row, conn.prepare("SELECT rowid FROM nibbets WHERE id = ?1"));
  for (;;) {
    NIBBET_ASSIGN(bool more, stmt.step());
    if (!more) break;
    const auto at = static_cast<std::uint64_t>(count++);
    const bool in_window = at >= offset && at - offset < limit;
    if (!in_window && every == nullptr) continue;
    NIBBET_ASSIGN(std::string id, stmt.text_at(column));
    if (every != nullptr) every->push_back(id);
    if (!in_window) continue;
    NIBBET_TRY(row.reset());
    NIBBET_TRY(row.bind(1, id));
    NIBBET_TRY(row.expect_row());
    NIBBET_ASSIGN(std::int64_t rowid, row.int64_at(0));
    rows.push_back(rowid);
  }
  return {};
}

// A step over an entry of the tag orders costs about this share of finding
// one of the tag's items and sorting it.
constexpr double kEntryShare = 0.125;

// The page of a one-tag scope read from the tag orders, when they are there
// and hold its order: the tag's entries in the scope's trash state are
// walked in order, each tested on its frame, until the window is passed.
// Taken while that walk is shorter than sorting the scope's matches (few,
// in a small frame, say). Whether it was read, with the window's rows.
Result<bool> read_tag_entries(db::Connection& conn, const nibbets::RunScope& scope,
                              const PageScope& page_scope, const TagCount& tagged,
                              std::uint64_t offset, std::uint64_t limit,
                              std::vector<std::int64_t>& rows) {
  std::optional<EntriesOrder> order = tag_entries_order(page_scope);
  if (!order) return false;
  if (!walk_pays(offset, limit, tagged.scope, tagged.entries, tagged.scope, kEntryShare)) {
    return false;
  }
  NIBBET_ASSIGN(bool whole, nibbets::tag_order_whole(conn));
  if (!whole) return false;
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(fmt::format("SELECT o.id FROM {} o WHERE o.tag_id = ?{} ORDER BY "
                                         "{} LIMIT ? OFFSET ?",
                                         nibbets::kTagOrder, scope.tag_entries, order->order)));
  NIBBET_TRY(stmt.bind(1, tagged.id));
  NIBBET_TRY(nibbets::bind_values(stmt, scope.tag_entries_values, 2));
  auto next = static_cast<int>(scope.tag_entries_values.size()) + 2;
  NIBBET_TRY(stmt.bind(next, static_cast<std::int64_t>(limit)));
  NIBBET_TRY(stmt.bind(next + 1, static_cast<std::int64_t>(offset)));
  std::int64_t read = 0;
  NIBBET_TRY(window_rows(conn, stmt, 0, 0, limit, read, rows));
  return true;
}

// The count of a scope the kept keys carry whole (a size range, say): from
// the size keys less the items of frames not active where the groups are
// there to tell those frames (the keys of a leading range counted already),
// else testing each key's frame.
Result<std::int64_t> keys_count(db::Connection& conn, const nibbets::RunScope& scope) {
  std::optional<db::Statement> stmt;
  NIBBET_ASSIGN(bool groups, nibbets::facet_counts_present(conn));
  if (groups && scope.size_count_off && scope.keyed_within) {
    NIBBET_ASSIGN(stmt, conn.prepare(*scope.size_count_off));
    NIBBET_TRY(nibbets::bind_values(*stmt, scope.size_count_off_values));
    NIBBET_TRY(stmt->expect_row());
    NIBBET_ASSIGN(std::int64_t off, stmt->int64_at(0));
    return *scope.keyed_within - off;
  }
  if (groups && scope.size_count) {
    NIBBET_ASSIGN(stmt, conn.prepare(*scope.size_count));
    NIBBET_TRY(nibbets::bind_values(*stmt, scope.size_count_values));
  } else {
    NIBBET_ASSIGN(stmt, conn.prepare(fmt::format("SELECT count(*) FROM {} k WHERE {}",
                                                 nibbets::kSortKeys, *scope.keys_condition)));
    NIBBET_TRY(nibbets::bind_values(*stmt, scope.keys_values));
  }
  NIBBET_TRY(stmt->expect_row());
  return stmt->int64_at(0);
}

// Whether a page of a leading size range, with `within` matches at most,
// is read by walking an index: in size order the keys' own index seeks the
// range, so the walk reads the window alone; in another order it tests
// every entry it passes, while that pays. Otherwise the keys in the range
// are read whole, and sorted, as they are in an order with no index to walk
// (a kept order whose keys are not ready).
Result<bool> size_walk(db::Connection& conn, const Ordering& ordering, const PageScope& page_scope,
                       std::uint64_t offset, std::uint64_t limit, std::int64_t within) {
  if (keyed_order(page_scope.sort_mode) && !ordering.keyed) return false;
  if (page_scope.sort_mode == "largest") return true;
  NIBBET_ASSIGN(std::int64_t visited, walked_entries(conn, ordering, page_scope));
  return walk_pays(offset, limit, within, visited, within, 1);
}

// The keys `k` a leading size range is read from, whole, to be sorted in
// another order: through the size index of one frame's keys, or of the
// view's. Left to itself SQLite walks the order's own index instead (the
// name's), to save the sort, and passes every entry of the view whatever
// the range holds.
std::string range_keys(const PageScope& page_scope) {
  const bool one_frame = page_scope.frame_id && !page_scope.include_descendants;
  return fmt::format("{0} k INDEXED BY {0}_by_{1}size", nibbets::kSortKeys,
                     one_frame ? "frame_" : "");
}

// A page of a scope the keys carry whole, in a kept order, from the keys
// alone: the window of a walk of the order's index (`walk`), else every
// match in order, counted into `count`. In the size order the bounds find
// the range in the walked index; in the name order they are tested on
// each entry the walk passes, or find the range in the size index, the
// matches then sorted.
Status read_keys(db::Connection& conn, const nibbets::RunScope& scope, const Ordering& ordering,
                 const PageScope& page_scope, std::uint64_t offset, std::uint64_t limit, bool walk,
                 std::int64_t& count, std::vector<std::int64_t>& rows) {
  const bool by_size = page_scope.sort_mode == "largest";
  const std::string& condition =
      walk && !by_size ? *scope.keys_walk_condition : *scope.keys_condition;
  const std::string keys =
      walk || by_size ? fmt::format("{} k", nibbets::kSortKeys) : range_keys(page_scope);
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn.prepare(fmt::format("SELECT k.item FROM {} WHERE {} ORDER BY {}{}", keys, condition,
                               ordering.order, walk ? " LIMIT ? OFFSET ?" : "")));
  NIBBET_TRY(nibbets::bind_values(stmt, scope.keys_values));
  if (walk) {
    auto next = static_cast<int>(scope.keys_values.size()) + 1;
    NIBBET_TRY(stmt.bind(next, static_cast<std::int64_t>(limit)));
    NIBBET_TRY(stmt.bind(next + 1, static_cast<std::int64_t>(offset)));
  }
  for (std::uint64_t at = 0;; ++at) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    if (!walk) ++count;
    if (walk || (at >= offset && at - offset < limit)) {
      NIBBET_ASSIGN(std::int64_t item, stmt.int64_at(0));
      rows.push_back(item);
    }
  }
  return {};
}

// The rowids of a statement ending in "LIMIT ? OFFSET ?", whose other
// values are bound before parameter `next`: the window bound, then read.
Status window_rowids(db::Statement& stmt, int next, std::uint64_t offset, std::uint64_t limit,
                     std::vector<std::int64_t>& rows) {
  NIBBET_TRY(stmt.bind(next, static_cast<std::int64_t>(limit)));
  NIBBET_TRY(stmt.bind(next + 1, static_cast<std::int64_t>(offset)));
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::int64_t rowid, stmt.int64_at(0));
    rows.push_back(rowid);
  }
  return {};
}

// `column` of each of the listed matches `rowids` in `ordering`.
Result<db::Statement> listed_in_order(db::Connection& conn, const nibbets::RunScope& scope,
                                      Ordering ordering, const std::vector<std::int64_t>& rowids,
                                      std::string_view column) {
  ordering.walk = false;
  std::string listed;
  for (std::int64_t rowid : rowids) {
    fmt::format_to(std::back_inserter(listed), "{}{}", listed.empty() ? "" : ", ", rowid);
  }
  return conn.prepare(fmt::format("SELECT {} {} WHERE nibbets.rowid IN ({}) ORDER BY {}", column,
                                  from_clause(scope, &ordering), listed, ordering.order));
}

// Every match of a scope a set leads, in order: counted into `count`, with
// the rows of the window kept, and every row in `every` when given.
Status read_in_order(db::Connection& conn, const nibbets::RunScope& scope, const Ordering& ordering,
                     std::uint64_t offset, std::uint64_t limit, std::int64_t& count,
                     std::vector<std::int64_t>& rows, std::vector<std::int64_t>* every = nullptr) {
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn.prepare(fmt::format("SELECT nibbets.rowid {} WHERE {} ORDER BY {}",
                               from_clause(scope, &ordering), scope.condition, ordering.order)));
  NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    const auto at = static_cast<std::uint64_t>(count++);
    const bool in_window = at >= offset && at - offset < limit;
    if (!in_window && every == nullptr) continue;
    NIBBET_ASSIGN(std::int64_t rowid, stmt.int64_at(0));
    if (in_window) rows.push_back(rowid);
    if (every != nullptr) every->push_back(rowid);
  }
  return {};
}

// The page's items, read whole by their `column` (rowid or id) values
// `keys`.
template <class Key>
Status read_items(db::Connection& conn, std::string_view column, std::span<const Key> keys,
                  std::vector<Nibbet>& items) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(fmt::format("{} WHERE nibbets.{} = ?1", kNibbetSelect, column)));
  for (const Key& key : keys) {
    NIBBET_TRY(stmt.reset());
    NIBBET_TRY(stmt.bind(1, key));
    NIBBET_TRY(stmt.expect_row());
    NIBBET_ASSIGN(Nibbet n, map_nibbet(stmt));
    items.push_back(std::move(n));
  }
  return {};
}

// The revisions a snapshot is read at, in its transaction.
Status read_revisions(db::Connection& conn, NibbetPageSnapshot& snapshot) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.one_row("SELECT revision, palette_revision FROM vault_metadata WHERE id = 1"));
  NIBBET_ASSIGN(std::int64_t revision, stmt.int64_at(0));
  NIBBET_ASSIGN(std::int64_t palette_revision, stmt.int64_at(1));
  snapshot.revision = std::to_string(revision);
  snapshot.palette_revision = std::to_string(palette_revision);
  return {};
}

// The frame state tested once for the items of one frame (below).
void one_frame(nibbets::ScopeParts& parts, const std::string& frame_id);

// A read in date order from the keys' date indexes: the statement giving
// the page's rowids (with its values before the limit and offset), or every
// id of the scope.
struct DateKeysRead {
  std::string sql;
  std::vector<nibbets::SqlValue> values;
};

// Every id of a frame tree is read through its frames, and sorted, when
// they hold under a tenth of the view.
constexpr std::int64_t kTreeSortShare = 10;
// A frame tree is walked in the view's order when the walk to the end of
// the page passes at most `kShortWalk` entries.
constexpr double kShortWalk = 4096;
// Each frame merged costs about this many entries stepped: its arm of the
// statement prepared and its index sought.
constexpr double kMergeArm = 64;

// The entries a read of a frame tree's matches passes as the date orders of
// the `frames` holding them merged, up to the `end` of the window (every
// match for select-all): about end * in_frames / count of the frames' keys,
// the matches lying among them as in the whole tree, and for each row a
// climb of the merge's tree of arms, beside the arms' own cost.
double merged_entries(double end, std::int64_t frames, std::int64_t in_frames, std::int64_t count) {
  const auto n = static_cast<double>(frames);
  return end * static_cast<double>(in_frames) / static_cast<double>(count) +
         end * std::log2(n + 1) + kMergeArm * n;
}

// The items of the groups matching `condition` (with `values`).
Result<std::int64_t> grouped_items(db::Connection& conn, const std::string& condition,
                                   const std::vector<nibbets::SqlValue>& values) {
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(fmt::format("SELECT COALESCE(sum(items), 0) FROM {} WHERE {}",
                                         nibbets::kFacetCounts, condition)));
  NIBBET_TRY(nibbets::bind_values(stmt, values));
  NIBBET_TRY(stmt.expect_row());
  return stmt.int64_at(0);
}

// A page in date order under facets the keys carry (format, orientation,
// source kind) tests each entry on a keys index alone, where the date
// index would read the row and the asset of every item it passes: the
// view's keys in date order, or one frame's; for a frame with its
// subframes, the date orders of the few frames holding matches (as the
// groups tell) merged, else the view's walked or the frames' keys found
// and sorted, whichever passes fewer entries (a match sorted counting as
// two). Every id of such a scope (no `window`) is read the same way. None when the scope reads
// something the keys do not carry, or nothing but the view and frames (the date indexes of the
// items answer those alone), the order is not by date, or the keys are not there.
Result<std::optional<DateKeysRead>> date_keys_read(db::Connection& conn,
                                                   const PageScope& page_scope,
                                                   const nibbets::RunScope& scope,
                                                   std::int64_t count,
                                                   const std::optional<PageWindow>& window) {
  const std::string mode = page_scope.sort_mode.value_or(page_scope.trashed ? "deleted" : "newest");
  if ((mode != "newest" && mode != "oldest") || !scope.count_condition || scope.only_scope) {
    return std::nullopt;
  }
  NIBBET_ASSIGN(bool ready, nibbets::sort_keys_ready(conn, false));
  if (!ready) return std::nullopt;
  NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(page_scope));
  if (page_scope.frame_id && !page_scope.include_descendants) {
    one_frame(parts, *page_scope.frame_id);
  }
  DateKeysRead read;
  std::string condition;
  // The facets and the trash state alone, for reading frames already known
  // to match.
  std::string in_frame;
  std::vector<nibbets::SqlValue> in_frame_values;
  // SQLite tests the terms in turn: first the facets compared as codes
  // (orientation, source kind), then those compared through a function of
  // ours on bound values (the format, lower-cased), as they leave out more
  // entries than the frames' state does for less.
  for (int pass : {0, 1, 2}) {
    for (const nibbets::ScopePart& part : parts.parts) {
      const int of = part.only_scope ? 2 : part.values.empty() ? 0 : 1;
      if (of != pass) continue;
      if (!part.count_sql) return std::nullopt;
      std::optional<std::string> keyed = nibbets::on_sort_keys(*part.count_sql, "k");
      if (!keyed) return std::nullopt;
      condition += condition.empty() ? *keyed : " AND " + *keyed;
      read.values.insert(read.values.end(), part.values.begin(), part.values.end());
      if (!part.only_scope || part.trashed) {
        in_frame += " AND " + *keyed;
        in_frame_values.insert(in_frame_values.end(), part.values.begin(), part.values.end());
      }
    }
  }
  const std::string_view direction = mode == "newest" ? "DESC" : "ASC";
  std::string_view index = "nibbet_sort_keys_by_date";
  if (page_scope.frame_id && !page_scope.include_descendants) {
    index = "nibbet_sort_keys_by_frame_date";
  } else if (page_scope.frame_id) {
    NIBBET_ASSIGN(bool counted, nibbets::facet_counts_present(conn));
    std::int64_t in_view = 0;
    if (counted) {
      NIBBET_ASSIGN(in_view, grouped_items(conn,
                                           fmt::format("{}.trashed = {}", nibbets::kFacetCounts,
                                                       page_scope.trashed ? 1 : 0),
                                           {}));
    }
    const bool short_walk =
        counted && window && count > 0 &&
        static_cast<double>(window->offset + window->limit) * static_cast<double>(in_view) <=
            kShortWalk * static_cast<double>(count);
    PageScope unfiltered = page_scope;
    unfiltered.filter = {};
    NIBBET_ASSIGN(nibbets::ScopeParts frame_parts, nibbets::build_scope_parts(unfiltered));
    const nibbets::RunScope frames = nibbets::run_form(frame_parts);
    // Without the groups to tell, the frames lead.
    std::vector<std::string> matching;
    std::int64_t in_frames = 0;
    bool merge = false;
    if (counted && !short_walk && frames.count_condition) {
      NIBBET_ASSIGN(db::Statement stmt,
                    conn.prepare(fmt::format("SELECT DISTINCT frame_id FROM {} WHERE {} AND items "
                                             "<> 0",
                                             nibbets::kFacetCounts, *scope.count_condition)));
      NIBBET_TRY(nibbets::bind_values(stmt, scope.count_values));
      for (;;) {
        NIBBET_ASSIGN(bool row, stmt.step());
        if (!row) break;
        NIBBET_ASSIGN(std::string frame, stmt.text_at(0));
        matching.push_back(std::move(frame));
      }
      NIBBET_ASSIGN(in_frames, grouped_items(conn, *frames.count_condition, frames.count_values));
      if (!window) {
        NIBBET_ASSIGN(count, grouped_items(conn, *scope.count_condition, scope.count_values));
      }
      if (!matching.empty() && count > 0) {
        // The merge beside the cheaper of the view's walk and the frames'
        // keys sorted, as they are weighed below.
        const double end = window ? static_cast<double>(window->offset + window->limit)
                                  : static_cast<double>(count);
        const double walked = end * static_cast<double>(in_view) / static_cast<double>(count);
        const double sorted =
            window ? static_cast<double>(in_frames + 2 * count)
                   : static_cast<double>(in_frames) * static_cast<double>(kTreeSortShare);
        merge =
            merged_entries(end, std::ssize(matching), in_frames, count) <= std::min(walked, sorted);
      }
    }
    if (merge) {
      // SQLite merges the arms of a compound in its order, each read in
      // order from its frame's keys, up to the end of the window.
      std::string arms;
      read.values.clear();
      for (std::string& frame : matching) {
        if (!arms.empty()) arms += " UNION ALL ";
        arms += fmt::format(
            "SELECT {} FROM {} k INDEXED BY nibbet_sort_keys_by_frame_date WHERE k.frame_id = ?{}",
            window ? "k.item, k.captured_at, k.id" : "k.id, k.captured_at", nibbets::kSortKeys,
            in_frame);
        read.values.emplace_back(std::move(frame));
        read.values.insert(read.values.end(), in_frame_values.begin(), in_frame_values.end());
      }
      read.sql = fmt::format("{0} ORDER BY 2 {1}, {2} {1}{3}", arms, direction, window ? 3 : 1,
                             window ? " LIMIT ? OFFSET ?" : "");
      return read;
    }
    if (!counted || !frames.count_condition) {
      index = "nibbet_sort_keys_by_frame_date";
    } else if (!short_walk) {
      const bool sort = window ? !walk_pays(window->offset, window->limit, count, in_view,
                                            in_frames + 2 * count, 1)
                               : in_frames * kTreeSortShare < in_view;
      if (sort) index = "nibbet_sort_keys_by_frame_date";
    }
  }
  read.sql = fmt::format(
      "SELECT {0} FROM {1} k INDEXED BY {2} WHERE {3} ORDER BY k.captured_at {4}, k.id {4}{5}",
      window ? "k.item" : "k.id", nibbets::kSortKeys, index, condition, direction,
      window ? " LIMIT ? OFFSET ?" : "");
  return read;
}

// The frame state of the items of one frame, tested once for the frame.
// Every form of the part takes it, so each binds the same values.
void one_frame(nibbets::ScopeParts& parts, const std::string& frame_id) {
  for (nibbets::ScopePart& part : parts.parts) {
    if (!part.one_frame_sql) continue;
    part.sql = *part.one_frame_sql;
    part.fast_sql = part.driven_sql = part.walk_sql = part.count_sql = part.sql;
    part.values = part.fast_values = {frame_id};
  }
}

// Whether the scope's frames hold well under a tenth of the view, so that
// their items are best found through them rather than by walking the keys
// of the whole view. Without the groups to tell, the frames lead.
constexpr std::int64_t kFrameLeadShare = 10;

Result<bool> frames_lead(db::Connection& conn, const PageScope& page_scope) {
  NIBBET_ASSIGN(bool counted, nibbets::facet_counts_present(conn));
  if (!counted) return true;
  PageScope unfiltered = page_scope;
  unfiltered.filter = {};
  NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(unfiltered));
  nibbets::RunScope frames = nibbets::run_form(parts);
  if (!frames.count_condition) return true;
  NIBBET_ASSIGN(std::int64_t in_frames,
                group_sum(conn, *frames.count_condition, frames.count_values));
  NIBBET_ASSIGN(
      std::int64_t in_view,
      group_sum(conn,
                fmt::format("{}.trashed = {}", nibbets::kFacetCounts, page_scope.trashed ? 1 : 0),
                {}));
  return in_frames * kFrameLeadShare < in_view;
}

// A step of a walk of the keys costs about this share of a match found
// through its item row and sorted on its keys.
constexpr double kRowSortShare = 1.0 / 6;

// The page of a frame's scope the groups count (`count` matches) in a kept
// order, read from the keys alone, which carry the frame, the trash state,
// the format and the orientation: the keys of one frame from its index in
// the order, in that order; otherwise either the view's keys walked
// in the order's index, each tested, or the frame's keys found and sorted,
// whichever reads fewer entries. None when the keys cannot tell the scope.
Result<bool> page_from_keys(db::Connection& conn, const PageScope& page_scope,
                            const Ordering& ordering, std::uint64_t offset, std::uint64_t limit,
                            std::int64_t count, std::vector<std::int64_t>& rows) {
  if (!ordering.keyed || !page_scope.frame_id) return false;
  NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(page_scope));
  if (!page_scope.include_descendants) one_frame(parts, *page_scope.frame_id);
  const nibbets::RunScope scope = nibbets::run_form(parts);
  auto frame = std::find_if(parts.parts.begin(), parts.parts.end(),
                            [](const nibbets::ScopePart& part) { return part.frame_scope; });
  if (!scope.count_condition || frame == parts.parts.end()) return false;
  std::optional<std::string> keyed = nibbets::on_sort_keys(*scope.count_condition, "k");
  if (!keyed) return false;
  const bool by_name = page_scope.sort_mode == "name";
  std::string sql;
  std::vector<nibbets::SqlValue> first;
  if (by_name && !page_scope.include_descendants) {
    sql = fmt::format("SELECT k.item FROM {} k WHERE {} ORDER BY {}", nibbets::kSortKeys, *keyed,
                      ordering.order);
  } else if (!page_scope.include_descendants) {
    sql =
        fmt::format("SELECT k.item FROM {0} k INDEXED BY {0}_by_frame_size WHERE {1} ORDER BY {2}",
                    nibbets::kSortKeys, *keyed, ordering.order);
  } else {
    PageScope unfiltered = page_scope;
    unfiltered.filter = {};
    NIBBET_ASSIGN(nibbets::ScopeParts frame_parts, nibbets::build_scope_parts(unfiltered));
    const nibbets::RunScope frames = nibbets::run_form(frame_parts);
    if (!frames.count_condition) return false;
    NIBBET_ASSIGN(std::int64_t in_frames,
                  group_sum(conn, *frames.count_condition, frames.count_values));
    NIBBET_ASSIGN(
        std::int64_t in_view,
        group_sum(conn,
                  fmt::format("{}.trashed = {}", nibbets::kFacetCounts, page_scope.trashed ? 1 : 0),
                  {}));
    // In the size order a match found through its item row and sorted on
    // its keys costs several steps of the walk (at 100k items, sorting a
    // tree's 21k items took 2-4 times as long as walking every key of the
    // view); in the name order the frame index carries the keys.
    if (walk_pays(offset, limit, count, in_view, in_frames, by_name ? 1 : kRowSortShare)) {
      sql = fmt::format("SELECT k.item FROM {0} k INDEXED BY {0}_by_{1} WHERE {2} ORDER BY {3}",
                        nibbets::kSortKeys, by_name ? "name" : "size", *keyed, ordering.order);
    } else if (by_name) {
      // The frame index gives the frames' keys, sorted under the limit.
      sql = fmt::format("SELECT k.item FROM {} k WHERE {} ORDER BY +{}", nibbets::kSortKeys, *keyed,
                        ordering.order);
    } else {
      // The size is not in the frame index: the frames' items come from
      // their own index, each with its keys.
      sql = fmt::format(
          "SELECT k.item FROM nibbets CROSS JOIN {} k ON k.item = nibbets.rowid WHERE {} AND {} "
          "ORDER BY {}",
          nibbets::kSortKeys, frame->sql, *keyed, ordering.order);
      first = frame->values;
    }
  }
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql + " LIMIT ? OFFSET ?"));
  NIBBET_TRY(nibbets::bind_values(stmt, first));
  auto next = static_cast<int>(first.size()) + 1;
  NIBBET_TRY(nibbets::bind_values(stmt, scope.count_values, next));
  next += static_cast<int>(scope.count_values.size());
  NIBBET_TRY(window_rowids(stmt, next, offset, limit, rows));
  return true;
}

// The facet conditions (format, orientation) of `parts` read from the kept
// keys instead of the item's asset: the statement joins the keys as `k`.
// Whether any part changed.
bool facets_on_keys(nibbets::ScopeParts& parts) {
  bool changed = false;
  for (nibbets::ScopePart& part : parts.parts) {
    if (part.only_scope || !part.count_sql || part.driver) continue;
    std::optional<std::string> on_keys = nibbets::on_sort_keys(*part.count_sql, "k");
    if (!on_keys) continue;
    const std::string& keyed = *on_keys;
    part.fast_sql = keyed;
    part.fast_values = part.values;
    part.driven_sql = keyed;
    part.walk_sql = keyed;
    // The date index and the keys answer the scope between them.
    part.dated = true;
    changed = true;
  }
  return changed;
}

// A one-tag scope in a kept order (name, size) read from the keys alone:
// the scope's own conditions tested on each key, the tag probed in its own
// span of the tag index (a few pages that stay in the cache, where each
// item's tag rows lie anywhere in the table). Either the order's keys index
// is walked, probing each entry, or the tag's items are found through that
// index and sorted on their keys: a probe costs about this share of a match
// found and sorted.
constexpr double kProbeShare = 0.4;

// The scope's own conditions on the keys `k`, with their values, for a scope
// of one tag: none when one of them has no form on the keys.
Result<std::optional<std::string>> tag_scope_on_keys(const PageScope& page_scope,
                                                     std::vector<nibbets::SqlValue>& values) {
  NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(page_scope));
  std::string condition;
  for (const nibbets::ScopePart& part : parts.parts) {
    if (!part.tag_names.empty()) continue;
    if (!part.count_sql) return std::nullopt;
    std::optional<std::string> keyed = nibbets::on_sort_keys(*part.count_sql, "k");
    if (!keyed) return std::nullopt;
    condition += fmt::format("{}{}", condition.empty() ? "" : " AND ", *keyed);
    values.insert(values.end(), part.values.begin(), part.values.end());
  }
  if (condition.empty()) return std::nullopt;
  return condition;
}

// The statement of a one-tag scope on the keys giving `column` of each match
// in `ordering`, walked or sorted; its values are the scope's on the keys,
// then the tag's id.
std::string tag_keys_sql(const PageScope& page_scope, const Ordering& ordering,
                         const std::string& keyed, bool walk, std::string_view column) {
  if (walk) {
    // One frame's keys are walked in its own order index.
    const bool one_frame = page_scope.frame_id && !page_scope.include_descendants;
    const bool name = page_scope.sort_mode == "name";
    return fmt::format(
        "SELECT {0} FROM {1} k INDEXED BY {1}_by_{2} WHERE {3} AND EXISTS (SELECT 1 FROM "
        "nibbet_tags t INDEXED BY idx_nibbet_tags_tag_nibbet WHERE t.tag_id = ? AND t.nibbet_id = "
        "k.id) ORDER BY {4}",
        column, nibbets::kSortKeys,
        one_frame ? (name ? "frame" : "frame_size") : (name ? "name" : "size"), keyed,
        ordering.order);
  }
  // The item's id finds its rowid in the items' own id index, without the
  // row.
  return fmt::format(
      "SELECT {0} FROM nibbet_tags t INDEXED BY idx_nibbet_tags_tag_nibbet CROSS JOIN nibbets ON "
      "nibbets.id = t.nibbet_id CROSS JOIN {1} k ON k.item = nibbets.rowid WHERE {2} AND t.tag_id "
      "= ? ORDER BY {3}",
      column, nibbets::kSortKeys, keyed, ordering.order);
}

// The entries a walk of a one-tag scope's keys passes (above): one frame's
// keys in the scope's trash state (as the groups count them, when they are
// there), else the view's.
Result<std::int64_t> tag_walked_entries(db::Connection& conn, const Ordering& ordering,
                                        const PageScope& page_scope) {
  if (!page_scope.frame_id || page_scope.include_descendants) {
    return walked_entries(conn, ordering, page_scope);
  }
  const auto trashed = static_cast<std::int64_t>(page_scope.trashed ? 1 : 0);
  NIBBET_ASSIGN(bool counted, nibbets::facet_counts_present(conn));
  if (counted) {
    return grouped_items(conn,
                         fmt::format("{0}.frame_id = ? AND {0}.trashed = ?", nibbets::kFacetCounts),
                         {*page_scope.frame_id, trashed});
  }
  NIBBET_ASSIGN(auto n, conn.query_int64(fmt::format("SELECT count(*) FROM {0} INDEXED BY "
                                                     "{0}_by_frame WHERE frame_id = ?1 AND "
                                                     "trashed = ?2",
                                                     nibbets::kSortKeys),
                                         *page_scope.frame_id, trashed));
  return n.value_or(0);
}

// The page of a one-tag scope in a kept order from the keys (above), with
// `count` matches; whether it was read.
Result<bool> read_tag_keys(db::Connection& conn, const PageScope& page_scope,
                           const Ordering& ordering, const TagCount& tagged, std::uint64_t offset,
                           std::uint64_t limit, std::int64_t count,
                           std::vector<std::int64_t>& rows) {
  if (!ordering.keyed || tagged.id.empty()) return false;
  std::vector<nibbets::SqlValue> values;
  NIBBET_ASSIGN(std::optional<std::string> keyed, tag_scope_on_keys(page_scope, values));
  if (!keyed) return false;
  NIBBET_ASSIGN(std::int64_t visited, tag_walked_entries(conn, ordering, page_scope));
  const bool walk = walk_pays(offset, limit, count, visited, tagged.tagged, kProbeShare);
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(tag_keys_sql(page_scope, ordering, *keyed, walk, "k.item") +
                             " LIMIT ? OFFSET ?"));
  values.emplace_back(tagged.id);
  NIBBET_TRY(nibbets::bind_values(stmt, values));
  NIBBET_TRY(window_rowids(stmt, static_cast<int>(values.size()) + 1, offset, limit, rows));
  return true;
}

// Every id of a one-tag scope in a kept order from the keys (above): the
// walk then passes every key of the view. None when the keys cannot tell
// the scope or the tag groups cannot count the tag.
Result<std::optional<db::Statement>> tag_ids_from_keys(db::Connection& conn,
                                                       const PageScope& page_scope,
                                                       const nibbets::RunScope& scope,
                                                       const Ordering& ordering) {
  if (!ordering.keyed || scope.count_condition || !scope.tag_count) return std::nullopt;
  NIBBET_ASSIGN(std::optional<TagCount> tagged, tag_group_count(conn, scope));
  if (!tagged || tagged->id.empty()) return std::nullopt;
  std::vector<nibbets::SqlValue> values;
  NIBBET_ASSIGN(std::optional<std::string> keyed, tag_scope_on_keys(page_scope, values));
  if (!keyed) return std::nullopt;
  NIBBET_ASSIGN(std::int64_t visited, tag_walked_entries(conn, ordering, page_scope));
  const bool walk =
      static_cast<double>(visited) * kProbeShare <= static_cast<double>(tagged->tagged);
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(tag_keys_sql(page_scope, ordering, *keyed, walk, "k.id")));
  values.emplace_back(tagged->id);
  NIBBET_TRY(nibbets::bind_values(stmt, values));
  return stmt;
}

// Every id of a one-tag scope in an order the keys do not give (the dates,
// the trash's own), from the tag orders: the tag's entries in the scope's
// trash state, each tested on its frame, in the entries' own order for the
// dates, else each item's row found by its id and the rows sorted. Taken
// while the entries are few beside the matches (as a page weighs its walk):
// otherwise the matches are found as the run form finds them. None when the
// tag groups cannot count the tag or the orders are not there.
Result<std::optional<db::Statement>> tag_ids_from_entries(db::Connection& conn,
                                                          const PageScope& page_scope,
                                                          const nibbets::RunScope& scope,
                                                          const Ordering& ordering) {
  if (ordering.keyed || scope.count_condition || !scope.tag_count) return std::nullopt;
  NIBBET_ASSIGN(std::optional<TagCount> tagged, tag_group_count(conn, scope));
  if (!tagged || tagged->id.empty()) return std::nullopt;
  if (!walk_pays(0, static_cast<std::uint64_t>(std::max<std::int64_t>(tagged->scope, 0)),
                 tagged->scope, tagged->entries, tagged->scope, kEntryShare)) {
    return std::nullopt;
  }
  NIBBET_ASSIGN(bool whole, nibbets::tag_order_whole(conn));
  if (!whole) return std::nullopt;
  std::string sql;
  if (std::optional<EntriesOrder> order = tag_entries_order(page_scope)) {
    sql = fmt::format("SELECT o.id FROM {} o WHERE o.tag_id = ?{} ORDER BY {}", nibbets::kTagOrder,
                      scope.tag_entries, order->order);
  } else {
    const bool assets = ordering.order.find("assets.") != std::string::npos;
    sql = fmt::format(
        "SELECT nibbets.id FROM {} o CROSS JOIN nibbets ON nibbets.id = o.id{} WHERE o.tag_id = "
        "?{} ORDER BY {}",
        nibbets::kTagOrder, assets ? " LEFT JOIN assets ON assets.id = nibbets.asset_id" : "",
        scope.tag_entries, ordering.order);
  }
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql));
  NIBBET_TRY(stmt.bind(1, tagged->id));
  NIBBET_TRY(nibbets::bind_values(stmt, scope.tag_entries_values, 2));
  return stmt;
}

// The tags of a scope of several tags, when tags and the scope's own
// conditions are all there is and the tag orders and groups are there: for
// each value of the filter the tags of that name (more than one where names
// differ in case alone), with their entries in the scope's trash state and
// their items in the scope, as the groups count them.
struct TagGroup {
  std::vector<std::string> ids;
  std::int64_t entries = 0;
  std::int64_t scope = 0;
  std::int64_t tagged = 0;
};

// The placeholders of the group's tags, "?, ?, …", their ids put in `values`.
std::string id_list(const TagGroup& group, std::vector<nibbets::SqlValue>& values) {
  std::string out;
  for (const std::string& id : group.ids) {
    out += out.empty() ? "?" : ", ?";
    values.emplace_back(id);
  }
  return out;
}

// The distinct groups of the filter's values, none when a value names no
// tag (nothing matches). The first, the driver, is the group of one tag with
// the fewest entries; the others follow by their entries, fewest first, so
// that the probe that fails most is made first.
struct TagSet {
  std::vector<TagGroup> groups;
};

Result<std::optional<TagSet>> tag_set(db::Connection& conn, const nibbets::RunScope& scope) {
  if (scope.tag_lookups.size() < 2) return std::nullopt;
  NIBBET_ASSIGN(bool counted, nibbets::tag_counts_present(conn));
  if (!counted) return std::nullopt;
  NIBBET_ASSIGN(bool whole, nibbets::tag_order_whole(conn));
  if (!whole) return std::nullopt;
  TagSet out;
  for (const auto& [sql, values] : scope.tag_lookups) {
    NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql));
    NIBBET_TRY(nibbets::bind_values(stmt, values));
    TagGroup group;
    for (;;) {
      NIBBET_ASSIGN(bool row, stmt.step());
      if (!row) break;
      NIBBET_ASSIGN(std::string id, stmt.text_at(0));
      NIBBET_ASSIGN(std::int64_t entries, stmt.int64_at(1));
      NIBBET_ASSIGN(std::int64_t in_scope, stmt.int64_at(2));
      NIBBET_ASSIGN(std::int64_t tagged, stmt.int64_at(3));
      group.ids.push_back(std::move(id));
      group.entries += entries;
      group.scope += in_scope;
      group.tagged += tagged;
    }
    if (group.ids.empty()) return TagSet{};
    std::sort(group.ids.begin(), group.ids.end());
    const bool seen = std::any_of(out.groups.begin(), out.groups.end(),
                                  [&](const TagGroup& g) { return g.ids == group.ids; });
    if (!seen) out.groups.push_back(std::move(group));
  }
  std::stable_sort(out.groups.begin(), out.groups.end(),
                   [](const TagGroup& a, const TagGroup& b) { return a.entries < b.entries; });
  // The driver's entries are walked in order: those of two tags of one name
  // would need merging, and an item holding both would come twice.
  auto driver = std::find_if(out.groups.begin(), out.groups.end(),
                             [](const TagGroup& g) { return g.ids.size() == 1; });
  if (driver == out.groups.end()) return std::nullopt;
  std::rotate(out.groups.begin(), driver, driver + 1);
  return out;
}

// A step of a merge of the tags' walks of their entries (SQLite merges the
// sides of an ordered compound) costs about this share of an entry of the
// driver found in the scope and probed for another tag.
constexpr double kMergeShare = 0.25;

// Whether the matches of a tag set are best found by merging every group's
// entries in the scope (each group one tag), rather than by probing the
// driver's: the merge steps over every entry of each tag, the probes take
// one of the driver's entries in the scope at a time.
bool merge_pays(const TagSet& set) {
  double merged = 0;
  for (const TagGroup& group : set.groups) {
    if (group.ids.size() != 1) return false;
    merged += static_cast<double>(group.entries);
  }
  const TagGroup& driver = set.groups.front();
  return merged * kMergeShare <=
         static_cast<double>(driver.entries) * kMergeShare + static_cast<double>(driver.scope);
}

// The matches of a tag set as a statement of one row per match, the
// match's entry of the driver as `o` (its `captured_at` and `id` at least),
// giving `columns`, with `joins` after the entries, in `order` when given;
// its values are put in `values`. Either every group's entries in the
// scope are merged, or the driver's entries in the scope are each probed
// for the other groups' tags on the same key, in the entries' own primary
// key; neither reads an item row or a tag row.
std::string tag_set_sql(const nibbets::RunScope& scope, const TagSet& set, std::string_view columns,
                        std::string_view joins, std::string_view order,
                        std::vector<nibbets::SqlValue>& values) {
  values.clear();
  const std::string ordered = order.empty() ? std::string() : fmt::format(" ORDER BY {}", order);
  if (merge_pays(set)) {
    std::string compound;
    for (const TagGroup& group : set.groups) {
      compound +=
          fmt::format("{}SELECT o.captured_at, o.id FROM {} o WHERE o.tag_id = ?{}",
                      compound.empty() ? "" : " INTERSECT ", nibbets::kTagOrder, scope.tag_entries);
      values.emplace_back(group.ids.front());
      values.insert(values.end(), scope.tag_entries_values.begin(), scope.tag_entries_values.end());
    }
    // Ordered, the compound merges its sides' walks instead of building a
    // temporary tree of one side's entries.
    return fmt::format("SELECT {} FROM ({} ORDER BY 1, 2) o{}{}", columns, compound, joins,
                       ordered);
  }
  // The placeholders of the probes' joins come before the driver's.
  std::string joined;
  std::string tested;
  std::vector<nibbets::SqlValue> tested_values;
  for (std::size_t i = 1; i < set.groups.size(); ++i) {
    const TagGroup& group = set.groups[i];
    if (group.ids.size() == 1) {
      // One tag: its entry of the same key joined, at most one.
      joined += fmt::format(
          " CROSS JOIN {0} p{1} ON p{1}.tag_id = ? AND p{1}.trashed = o.trashed AND "
          "p{1}.captured_at = o.captured_at AND p{1}.id = o.id",
          nibbets::kTagOrder, i);
      values.emplace_back(group.ids.front());
      continue;
    }
    // Tags of one name, an item perhaps holding more than one: tested.
    tested += fmt::format(
        " AND EXISTS (SELECT 1 FROM {} p WHERE p.tag_id IN ({}) AND p.trashed = o.trashed AND "
        "p.captured_at = o.captured_at AND p.id = o.id)",
        nibbets::kTagOrder, id_list(group, tested_values));
  }
  values.emplace_back(set.groups.front().ids.front());
  values.insert(values.end(), scope.tag_entries_values.begin(), scope.tag_entries_values.end());
  values.insert(values.end(), tested_values.begin(), tested_values.end());
  return fmt::format("SELECT {} FROM {} o{}{} WHERE o.tag_id = ?{}{}{}", columns,
                     nibbets::kTagOrder, joined, joins, scope.tag_entries, tested, ordered);
}

// The statement of a tag set's matches in `ordering`, every match once,
// with the column of `column` (the item's rowid or id) in `at`: in a date
// order the entries' ids in their own order (the merge of the sides'
// walks, which is SQLite's own for an ordered compound, gives them in
// order), else each match's row found by its id (with its keys in a kept
// order) and the rows sorted.
struct TagSetRead {
  db::Statement stmt;
  int at = 0;
};
Result<TagSetRead> tag_set_in_order(db::Connection& conn, const nibbets::RunScope& scope,
                                    const PageScope& page_scope, const Ordering& ordering,
                                    const TagSet& set, std::string_view column) {
  std::vector<nibbets::SqlValue> values;
  std::string sql;
  int at = 0;
  if (std::optional<EntriesOrder> order = tag_entries_order(page_scope)) {
    if (merge_pays(set)) {
      for (const TagGroup& group : set.groups) {
        sql += fmt::format("{}SELECT {} FROM {} o WHERE o.tag_id = ?{}",
                           sql.empty() ? "" : " INTERSECT ", order->keys, nibbets::kTagOrder,
                           scope.tag_entries);
        values.emplace_back(group.ids.front());
        values.insert(values.end(), scope.tag_entries_values.begin(),
                      scope.tag_entries_values.end());
      }
      sql += fmt::format(" ORDER BY {}", order->merged);
      at = 1;
    } else {
      sql = tag_set_sql(scope, set, "o.id", "", order->order, values);
    }
  } else {
    std::string joins = " CROSS JOIN nibbets ON nibbets.id = o.id";
    if (ordering.keyed) {
      joins += fmt::format(" CROSS JOIN {} k ON k.item = nibbets.rowid", nibbets::kSortKeys);
    }
    if (ordering.order.find("assets.") != std::string::npos) {
      joins += " LEFT JOIN assets ON assets.id = nibbets.asset_id";
    }
    sql = tag_set_sql(scope, set, column, joins, ordering.order, values);
  }
  NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql));
  NIBBET_TRY(nibbets::bind_values(stmt, values));
  return TagSetRead{std::move(stmt), at};
}

// Whether the matches of a tag set, to be sorted in an order the entries do
// not hold, are best found from the entries rather than as the run form
// finds them (every item holding each tag, from the tag index, whose rows
// are then tested on the scope and sorted): when the scope holds well under
// all the driver's items, the run form would visit the rows of many matches
// out of the scope. Across the library the two read about as many rows,
// and the run form's come in the order of the items' index.
bool entries_sort_pays(const TagSet& set) {
  const TagGroup& driver = set.groups.front();
  return driver.scope * 2 < driver.tagged;
}

// The page of a scope of several tags from the tag orders (see `tag_set`),
// counted into `count` with the window's rows kept; whether it was read.
// In the date orders the matches come in order from the driver's entries,
// which gives the count and the window in one pass. In the kept orders a
// short walk to the window takes the order's keys index, each entry probed
// for every group's tags, after a count of the matches; otherwise, where
// the scope holds few of the tags' items (`entries_sort_pays`), every match
// is found from the entries and sorted, as in the other orders, and else
// the page is left to the run form. Where every match is read in order,
// they are all in `every` and `ordered` is set.
Result<bool> read_tag_set(db::Connection& conn, const nibbets::RunScope& scope,
                          const PageScope& page_scope, const Ordering& ordering,
                          std::uint64_t offset, std::uint64_t limit, std::int64_t& count,
                          std::vector<std::int64_t>& rows, detail::KeptOrder& every,
                          bool& ordered) {
  NIBBET_ASSIGN(std::optional<TagSet> set, tag_set(conn, scope));
  if (!set) return false;
  if (set->groups.empty()) return true;
  if (tag_entries_order(page_scope)) {
    NIBBET_ASSIGN(TagSetRead read,
                  tag_set_in_order(conn, scope, page_scope, ordering, *set, "o.id"));
    NIBBET_TRY(window_rows(conn, read.stmt, read.at, offset, limit, count, rows, &every.ids));
    ordered = true;
    return true;
  }
  std::vector<nibbets::SqlValue> keyed_values;
  std::optional<std::string> keyed;
  if (ordering.keyed) {
    NIBBET_ASSIGN(keyed, tag_scope_on_keys(page_scope, keyed_values));
  }
  bool walked = false;
  if (keyed) {
    // About how many match, the tags taken as falling on the walked
    // entries independently of each other.
    NIBBET_ASSIGN(std::int64_t visited, walked_entries(conn, ordering, page_scope));
    double likely = static_cast<double>(set->groups.front().scope);
    for (std::size_t i = 1; i < set->groups.size(); ++i) {
      likely *= static_cast<double>(set->groups[i].scope) /
                static_cast<double>(std::max<std::int64_t>(visited, 1));
    }
    const auto expected = std::max<std::int64_t>(static_cast<std::int64_t>(likely), 1);
    walked = walk_pays(offset, limit, expected, visited, expected, kProbeShare);
    if (walked) {
      std::vector<nibbets::SqlValue> values;
      NIBBET_ASSIGN(db::Statement counted,
                    conn.prepare(tag_set_sql(scope, *set, "count(*)", "", "", values)));
      NIBBET_TRY(nibbets::bind_values(counted, values));
      NIBBET_TRY(counted.expect_row());
      NIBBET_ASSIGN(count, counted.int64_at(0));
      if (count == 0 || offset >= static_cast<std::uint64_t>(count)) return true;
      if (walk_pays(offset, limit, count, visited, count, kProbeShare)) {
        std::string probes;
        for (const TagGroup& group : set->groups) {
          probes += fmt::format(
              " AND EXISTS (SELECT 1 FROM nibbet_tags t INDEXED BY idx_nibbet_tags_tag_nibbet "
              "WHERE t.tag_id IN ({}) AND t.nibbet_id = k.id)",
              id_list(group, keyed_values));
        }
        NIBBET_ASSIGN(
            db::Statement walk,
            conn.prepare(fmt::format(
                "SELECT k.item FROM {0} k INDEXED BY {0}_by_{1} WHERE {2}{3} ORDER BY {4} LIMIT ? "
                "OFFSET ?",
                nibbets::kSortKeys, page_scope.sort_mode == "name" ? "name" : "size", *keyed,
                probes, ordering.order)));
        NIBBET_TRY(nibbets::bind_values(walk, keyed_values));
        NIBBET_TRY(
            window_rowids(walk, static_cast<int>(keyed_values.size()) + 1, offset, limit, rows));
        return true;
      }
      count = 0;
    }
  }
  if (!walked && !entries_sort_pays(*set)) return false;
  NIBBET_ASSIGN(TagSetRead read,
                tag_set_in_order(conn, scope, page_scope, ordering, *set, "nibbets.rowid"));
  for (;;) {
    NIBBET_ASSIGN(bool row, read.stmt.step());
    if (!row) break;
    const auto at = static_cast<std::uint64_t>(count++);
    NIBBET_ASSIGN(std::int64_t rowid, read.stmt.int64_at(0));
    every.rowids.push_back(rowid);
    if (at < offset || at - offset >= limit) continue;
    rows.push_back(rowid);
  }
  ordered = true;
  return true;
}

// Every id of a scope of several tags from the tag orders (see `tag_set`),
// in order; none when they cannot tell it, or when the run form reads the
// matches as cheaply (`entries_sort_pays`).
Result<std::optional<TagSetRead>> tag_set_ids(db::Connection& conn, const PageScope& page_scope,
                                              const nibbets::RunScope& scope,
                                              const Ordering& ordering) {
  NIBBET_ASSIGN(std::optional<TagSet> set, tag_set(conn, scope));
  if (!set) return std::nullopt;
  if (set->groups.empty()) {
    NIBBET_ASSIGN(db::Statement none, conn.prepare("SELECT NULL WHERE 0"));
    return TagSetRead{std::move(none)};
  }
  if (!tag_entries_order(page_scope) && !entries_sort_pays(*set)) return std::nullopt;
  NIBBET_ASSIGN(TagSetRead read, tag_set_in_order(conn, scope, page_scope, ordering, *set,
                                                  ordering.keyed ? "k.id" : "nibbets.id"));
  return read;
}

}  // namespace

Result<std::vector<Nibbet>> Store::list_nibbets(const std::string& frame_id) const {
  NIBBET_TRY(get_frame(frame_id));
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("{} WHERE nibbets.frame_id = ?1 AND nibbets.deleted_at "
                                          "IS NULL AND {} ORDER BY nibbets.captured_at DESC",
                                          kNibbetSelect, kFrameActive)));
  NIBBET_TRY(stmt.bind(1, frame_id));
  return collect_nibbets(stmt);
}

Result<std::vector<Nibbet>> Store::list_all_nibbets() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("{} WHERE nibbets.deleted_at IS NULL AND {} ORDER BY "
                                          "nibbets.captured_at DESC",
                                          kNibbetSelect, kFrameActive)));
  return collect_nibbets(stmt);
}

Result<std::vector<Nibbet>> Store::list_trashed_nibbets() const {
  NIBBET_ASSIGN(ConnGuard conn, this->conn());
  NIBBET_ASSIGN(db::Statement stmt,
                conn->prepare(fmt::format("{} WHERE nibbets.deleted_at IS NOT NULL AND {} ORDER BY "
                                          "nibbets.deleted_at DESC",
                                          kNibbetSelect, kFrameActive)));
  return collect_nibbets(stmt);
}

void Store::forget_kept_pages() const {
  if (auto guard = conn()) shared_->memo->forget();
}

// The rows of `window` among those of `span`, when it holds them all (or
// runs to the last match).
std::optional<std::span<const std::int64_t>> within(const detail::KeptSpan* span,
                                                    PageWindow window) {
  if (span == nullptr || window.offset < span->from) return std::nullopt;
  if (!span->to_end && window.offset + window.limit > span->end()) return std::nullopt;
  const std::span<const std::int64_t> rows(span->rowids);
  const std::size_t from = std::min<std::uint64_t>(window.offset - span->from, rows.size());
  return rows.subspan(from, std::min<std::uint64_t>(window.limit, rows.size() - from));
}

// A page of a scope whose whole order an earlier read kept, or whose rows
// the last read of the scope read ahead, when the library has not changed
// since: the window of that order, read in a transaction of its own. None
// when nothing of the scope is kept.
Result<std::optional<NibbetPageSnapshot>> kept_page(const Store& core, detail::ScopeMemo& memo,
                                                    const PageScope& page_scope,
                                                    PageWindow window) {
  NIBBET_ASSIGN(ConnGuard conn, core.conn());
  if (memo.order(page_scope) == nullptr && !within(memo.span(page_scope), window)) {
    return std::optional<NibbetPageSnapshot>{};
  }
  NIBBET_ASSIGN(db::Transaction tx, db::Transaction::begin(*conn, db::Transaction::Mode::Deferred));
  NibbetPageSnapshot snapshot;
  NIBBET_TRY(read_revisions(*conn, snapshot));
  NIBBET_TRY(memo.begin(*conn));
  if (const detail::KeptOrder* order = memo.order(page_scope)) {
    const std::size_t size = order->size();
    snapshot.total = size;
    const std::size_t from = std::min<std::uint64_t>(window.offset, size);
    const std::size_t to = from + std::min<std::uint64_t>(window.limit, size - from);
    if (order->ids.empty()) {
      NIBBET_TRY(read_items(*conn, "rowid",
                            std::span<const std::int64_t>(order->rowids).subspan(from, to - from),
                            snapshot.items));
    } else {
      NIBBET_TRY(read_items(*conn, "id",
                            std::span<const std::string>(order->ids).subspan(from, to - from),
                            snapshot.items));
    }
  } else {
    const std::optional<std::int64_t> count = memo.count(page_scope);
    const std::optional<std::span<const std::int64_t>> rows = within(memo.span(page_scope), window);
    if (!count || !rows) return std::optional<NibbetPageSnapshot>{};
    snapshot.total = static_cast<std::uint64_t>(*count);
    NIBBET_TRY(read_items(*conn, "rowid", *rows, snapshot.items));
  }
  NIBBET_TRY(tx.commit());
  return std::optional<NibbetPageSnapshot>{std::move(snapshot)};
}

// A page that follows on from the last page read of its scope, at least two
// pages in, is read with as many rows again ahead of it as lie before it (up
// to a bound), so that a reader paging on through a scope whose pages are
// walked to from its start walks to each depth about once, however far it
// pages. A page read alone, or one of the first two, reads no further.
constexpr std::uint64_t kMostAhead = 100'000;
constexpr std::uint64_t kAheadOfPagesUpTo = 1'000;

std::uint64_t read_ahead(const detail::ScopeMemo& memo, const PageScope& page_scope,
                         PageWindow window) {
  const detail::KeptSpan* last = memo.span(page_scope);
  if (last == nullptr || last->to_end || last->end() != window.offset) return 0;
  if (window.limit == 0 || window.limit > kAheadOfPagesUpTo || window.offset < 2 * window.limit) {
    return 0;
  }
  return std::min(window.offset, kMostAhead);
}

Result<NibbetPageSnapshot> Store::list_nibbet_page_snapshot(const PageScope& page_scope,
                                                            PageWindow window) const {
  detail::ScopeMemo& memo = *shared_->memo;
  if (window.limit <= static_cast<std::uint64_t>(kSqlMax) &&
      window.offset <= static_cast<std::uint64_t>(kSqlMax)) {
    NIBBET_ASSIGN(std::optional<NibbetPageSnapshot> kept,
                  kept_page(*this, memo, page_scope, window));
    if (kept) return std::move(*kept);
  }
  NIBBET_ASSIGN(PreparedRead read, prepare_read(*this, page_scope, window));
  const nibbets::RunScope& scope = read.scope;
  Ordering& ordering = read.ordering;
  db::Connection& conn = *read.conn;
  const std::uint64_t offset = window.offset;
  NibbetPageSnapshot snapshot;
  NIBBET_TRY(read_revisions(conn, snapshot));
  NIBBET_TRY(memo.begin(conn));
  // Every read below reads the rows ahead with the page's.
  const std::uint64_t limit = window.limit + read_ahead(memo, page_scope, window);
  // The total an earlier read of the scope found, when the library has not
  // changed since, in place of the counts that visit the matches.
  const std::optional<std::int64_t> known = memo.count(page_scope);
  // Every match in order, when a read below finds them all anyway.
  detail::KeptOrder every;
  bool ordered = false;
  if (scope.count_condition) {
    // Without the groups (their creation failed at opening) the count
    // visits the items.
    NIBBET_ASSIGN(bool counted, nibbets::facet_counts_present(conn));
    if (!counted) read.scope.count_condition.reset();
  }
  std::int64_t count = 0;
  std::vector<std::int64_t> rows;
  bool paged = false;
  std::optional<TagCount> tagged;
  if (!scope.count_condition && scope.tag_count) {
    NIBBET_ASSIGN(tagged, tag_group_count(conn, scope));
  }
  // A scope the keys carry, led by a size range: a page in reach of the
  // range is walked (after the count) or read with every match in one pass,
  // which counts them too.
  std::optional<std::int64_t> sized;
  std::optional<bool> sized_walk;
  if (!scope.count_condition && scope.keys_condition) {
    NIBBET_ASSIGN(bool keys, nibbets::sort_keys_ready(conn, false));
    if (keys && scope.driven && scope.keyed_within &&
        offset < static_cast<std::uint64_t>(*scope.keyed_within)) {
      NIBBET_ASSIGN(sized_walk,
                    size_walk(conn, ordering, page_scope, offset, limit, *scope.keyed_within));
    }
    if (keys && (!sized_walk || *sized_walk)) {
      if (known) {
        sized = *known;
      } else {
        NIBBET_ASSIGN(sized, keys_count(conn, scope));
      }
    }
  }
  std::optional<std::int64_t> texted;
  if (!scope.count_condition && scope.text_count) {
    NIBBET_ASSIGN(bool groups, nibbets::facet_counts_present(conn));
    if (groups) {
      // The count from the hits tests the items out of the scope one by
      // one: taken when the text has more candidates than those, each of
      // which the set's own count would visit. A rare text's few are
      // visited without counting the others.
      NIBBET_ASSIGN(
          db::Statement stmt,
          conn.prepare(fmt::format("SELECT count(*) FROM ({} LIMIT ?)", scope.text_candidates)));
      auto candidates = [&](std::int64_t bound) -> Result<std::int64_t> {
        NIBBET_TRY(stmt.reset());
        NIBBET_TRY(nibbets::bind_values(stmt, scope.text_candidate_values));
        NIBBET_TRY(stmt.bind(static_cast<int>(scope.text_candidate_values.size()) + 1, bound));
        NIBBET_TRY(stmt.expect_row());
        return stmt.int64_at(0);
      };
      // A rare text's candidates were listed already.
      groups = read.common_text;
      if (groups) {
        NIBBET_ASSIGN(std::int64_t outside,
                      group_sum(conn,
                                "trashed = 1 OR frame_id NOT IN (SELECT id FROM frames WHERE "
                                "deleted_at IS NULL)",
                                {}));
        NIBBET_ASSIGN(std::int64_t many, candidates(outside + 1));
        groups = many > outside;
      }
    }
    if (groups && known) {
      texted = *known;
    } else if (groups) {
      NIBBET_ASSIGN(db::Statement stmt, conn.prepare(*scope.text_count));
      NIBBET_TRY(nibbets::bind_values(stmt, scope.text_count_values));
      NIBBET_TRY(stmt.expect_row());
      NIBBET_ASSIGN(texted, stmt.int64_at(0));
    }
  }
  bool merged = false;
  if (!tagged && !sized && !scope.count_condition && !read.range_matches) {
    NIBBET_ASSIGN(merged, read_tag_set(conn, scope, page_scope, ordering, offset, limit, count,
                                       rows, every, ordered));
  }
  if (read.range_matches) {
    // The matches of a text in a date range are known: the page is theirs,
    // in the date order they were read in or sorted.
    const std::vector<std::int64_t>& matched = read.range_matches->rowids;
    count = static_cast<std::int64_t>(matched.size());
    if (read.range_matches->ordered) {
      every.rowids = matched;
      ordered = true;
    } else if (offset < matched.size()) {
      // All of them sorted, so that the next pages read their order; a
      // page past them sorts nothing.
      NIBBET_ASSIGN(db::Statement stmt,
                    listed_in_order(conn, scope, ordering, matched, "nibbets.rowid"));
      for (;;) {
        NIBBET_ASSIGN(bool row, stmt.step());
        if (!row) break;
        NIBBET_ASSIGN(std::int64_t rowid, stmt.int64_at(0));
        every.rowids.push_back(rowid);
      }
      ordered = true;
    }
    if (offset < every.rowids.size()) {
      const auto end = offset + std::min<std::uint64_t>(limit, every.rowids.size() - offset);
      rows.assign(every.rowids.begin() + static_cast<std::ptrdiff_t>(offset),
                  every.rowids.begin() + static_cast<std::ptrdiff_t>(end));
    }
    paged = true;
  } else if (sized_walk && ordering.keyed) {
    // In a kept order the keys answer the page without an item row.
    if (sized) count = *sized;
    NIBBET_TRY(
        read_keys(conn, scope, ordering, page_scope, offset, limit, *sized_walk, count, rows));
    paged = true;
  } else if (tagged) {
    count = tagged->scope;
  } else if (merged) {
    paged = true;
  } else if (sized) {
    count = *sized;
  } else if (texted) {
    count = *texted;
  } else if (scope.count_condition) {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare(fmt::format("SELECT COALESCE(sum(items), 0) FROM {} WHERE {}",
                                           nibbets::kFacetCounts, *scope.count_condition)));
    NIBBET_TRY(nibbets::bind_values(stmt, scope.count_values));
    NIBBET_TRY(stmt.expect_row());
    NIBBET_ASSIGN(count, stmt.int64_at(0));
  } else if (read.dates_sorted) {
    // The walk form keeps the frames and the text from steering SQLite off
    // the date index.
    ordering.walk = false;
    nibbets::RunScope in_range = scope;
    in_range.condition = scope.walk_condition;
    NIBBET_TRY(read_in_order(conn, in_range, ordering, offset, limit, count, rows, &every.rowids));
    ordered = true;
    paged = true;
  } else if (scope.driven) {
    // A set leads and nothing else counts it: its matches are found once,
    // in order, for both the count and the page, instead of once for each;
    // their format and orientation are read from their keys when the keys
    // are there, rather than from their assets.
    ordering.walk = false;
    Ordering in_order = ordering;
    const nibbets::RunScope* read_scope = &scope;
    nibbets::RunScope on_keys;
    NIBBET_ASSIGN(bool keys, nibbets::sort_keys_ready(conn, false));
    if (keys) {
      NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(page_scope));
      NIBBET_TRY(lead_by_sort_keys(conn, parts));
      if (facets_on_keys(parts)) {
        on_keys = nibbets::run_form(parts);
        read_scope = &on_keys;
        in_order.keyed = true;
      }
    }
    NIBBET_TRY(
        read_in_order(conn, *read_scope, in_order, offset, limit, count, rows, &every.rowids));
    ordered = true;
    paged = true;
  } else if (known) {
    count = *known;
  } else {
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare(fmt::format("SELECT count(*) {} WHERE {}", from_clause(scope),
                                           scope.condition)));
    NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
    NIBBET_TRY(stmt.expect_row());
    NIBBET_ASSIGN(count, stmt.int64_at(0));
  }
  if (tagged && count > 0 && offset < static_cast<std::uint64_t>(count)) {
    NIBBET_ASSIGN(paged, read_tag_entries(conn, scope, page_scope, *tagged, offset, limit, rows));
  }
  if (tagged && !paged && count > 0 && offset < static_cast<std::uint64_t>(count)) {
    NIBBET_ASSIGN(paged,
                  read_tag_keys(conn, page_scope, ordering, *tagged, offset, limit, count, rows));
  }
  // A page past the matches (none at all, say) reads nothing more.
  if (!paged && count > 0 && offset < static_cast<std::uint64_t>(count)) {
    // Few matches in a frame in a kept order are sorted; otherwise the rows
    // are walked in an index's order until the page is full.
    ordering.walk = true;
    if (tagged) {
      // The tag's items are found and sorted unless the walk to the page,
      // probing each row's tags, is shorter.
      NIBBET_ASSIGN(std::int64_t visited, walked_entries(conn, ordering, page_scope));
      ordering.walk = walk_pays(offset, limit, count, visited, tagged->tagged, 1);
    } else if (sized_walk) {
      ordering.walk = *sized_walk;
    } else if (texted) {
      // Walking, the text is tested on each row instead of its hits found.
      NIBBET_ASSIGN(std::int64_t visited, walked_entries(conn, ordering, page_scope));
      ordering.walk = walk_pays(offset, limit, count, visited, count, 1);
      if (ordering.walk) {
        NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(page_scope));
        for (nibbets::ScopePart& part : parts.parts) {
          if (!part.active_count) continue;
          part.fast_sql = std::move(part.row_sql);
          part.fast_values = std::move(part.row_values);
          part.driver = false;
        }
        read.scope = nibbets::run_form(parts);
      }
    } else if (ordering.keyed && page_scope.frame_id) {
      if (scope.count_condition) {
        // The keys alone tell the frames, the trash state and the facets.
        NIBBET_ASSIGN(paged,
                      page_from_keys(conn, page_scope, ordering, offset, limit, count, rows));
      }
      if (!paged) {
        NIBBET_ASSIGN(std::int64_t visited, walked_entries(conn, ordering, page_scope));
        ordering.walk = walk_pays(offset, limit, count, visited, count, 4);
      }
    } else if (ordering.keyed &&
               (page_scope.filter.captured_after || page_scope.filter.captured_before)) {
      // A date range in a kept order: its matches are read through the
      // date index and sorted unless the walk to the page, which joins the
      // row of every entry it passes to test the dates, is shorter.
      NIBBET_ASSIGN(std::int64_t visited, walked_entries(conn, ordering, page_scope));
      ordering.walk = walk_pays(offset, limit, count, visited, count, 1);
    }
  }
  if (!paged && (tagged || sized || texted) && !ordering.walk && count > 0 &&
      offset < static_cast<std::uint64_t>(count)) {
    // The set is sorted in one pass, as when nothing counts it: under a
    // limit SQLite may walk the date index instead, testing every row.
    count = 0;
    every = {};
    NIBBET_TRY(read_in_order(conn, scope, ordering, offset, limit, count, rows, &every.rowids));
    ordered = true;
    paged = true;
  }
  if (!paged && count > 0 && offset < static_cast<std::uint64_t>(count) && !ordering.keyed) {
    NIBBET_ASSIGN(std::optional<DateKeysRead> dated,
                  date_keys_read(conn, page_scope, scope, count, PageWindow{offset, limit}));
    if (dated) {
      NIBBET_ASSIGN(db::Statement stmt, conn.prepare(dated->sql));
      NIBBET_TRY(nibbets::bind_values(stmt, dated->values));
      auto next = static_cast<int>(dated->values.size()) + 1;
      NIBBET_TRY(window_rowids(stmt, next, offset, limit, rows));
      paged = true;
    }
  }
  if (!paged && ordering.keyed && ordering.walk && !page_scope.frame_id && scope.count_condition &&
      count > 0 && offset < static_cast<std::uint64_t>(count)) {
    if (std::optional<std::string> keyed = nibbets::on_sort_keys(*scope.count_condition, "k")) {
      // Every item or the trash in a kept order: the order's keys index is
      // walked with the scope tested on each entry, and no item row is read
      // but the page's. The frames are tested, never leading: a list of
      // frames would pick the frame index and sort the whole view.
      const std::string_view from = "k.frame_id", to = "+k.frame_id";
      for (std::size_t at = keyed->find(from); at != std::string::npos;
           at = keyed->find(from, at + to.size())) {
        keyed->replace(at, from.size(), to);
      }
      NIBBET_ASSIGN(db::Statement stmt,
                    conn.prepare(fmt::format("SELECT k.item FROM {} k WHERE {} ORDER BY {} LIMIT ? "
                                             "OFFSET ?",
                                             nibbets::kSortKeys, *keyed, ordering.order)));
      NIBBET_TRY(nibbets::bind_values(stmt, scope.count_values));
      auto next = static_cast<int>(scope.count_values.size()) + 1;
      NIBBET_TRY(window_rowids(stmt, next, offset, limit, rows));
      paged = true;
    }
  }
  if (!paged && count > 0 && offset < static_cast<std::uint64_t>(count)) {
    // The page's rows are found and ordered on their sort keys alone; only
    // the rows of the page are then read whole.
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare(fmt::format("SELECT nibbets.rowid {} WHERE {} ORDER BY {} LIMIT ? "
                                           "OFFSET ?",
                                           from_clause(scope, &ordering),
                                           where_clause(scope, ordering), ordering.order)));
    NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
    auto next = static_cast<int>(scope.values.size()) + 1;
    NIBBET_TRY(window_rowids(stmt, next, offset, limit, rows));
  }
  NIBBET_TRY(read_items(
      conn, "rowid",
      std::span<const std::int64_t>(rows).first(std::min<std::uint64_t>(rows.size(), window.limit)),
      snapshot.items));
  if (count < 0) return fail(CoreError::invalid_input("Nibbet count cannot be negative"));
  if (ordered) {
    memo.keep_order(page_scope, std::move(every));
  } else {
    memo.keep_count(page_scope, count);
    const bool to_end = rows.size() < limit;
    if (!rows.empty()) memo.keep_span(page_scope, {offset, std::move(rows), to_end});
  }
  NIBBET_TRY(read.tx.commit());
  snapshot.total = static_cast<std::uint64_t>(count);
  return snapshot;
}

Status Store::build_query_structures(
    const std::function<void(const nibbets::BuildStep&)>& progress) const {
  nibbets::BuildCursor cursor;
  // The steps' commits do not checkpoint, which syncs both files while the
  // library is held; a checkpointer of the building's own copies the WAL
  // beside the steps, with nothing held, as for a bulk operation.
  trash::Checkpointer checkpointer(*this);
  int frames = 0;
  for (;;) {
    std::optional<nibbets::BuildStep> step;
    {
      NIBBET_ASSIGN(ConnGuard conn, this->conn());
      conn->set_auto_checkpoint(false);
      Result<std::optional<nibbets::BuildStep>> next =
          nibbets::build_query_structure_step(*conn, cursor);
      conn->set_auto_checkpoint(true);
      NIBBET_ASSIGN(step, std::move(next));
      if (step) frames = conn->wal_frames();
    }
    if (!step) break;
    checkpointer.after_commit(frames);
    if (progress) progress(*step);
    // The other callers of this process and the other processes get their
    // turn between two steps.
    trash::Pacer::pause();
  }
  if (frames > 0) checkpointer.finish();
  return {};
}

namespace {

// The ids `stmt` gives in its column `at`.
Result<std::vector<std::string>> collect_ids(db::Statement& stmt, db::Transaction& tx, int at = 0) {
  std::vector<std::string> ids;
  for (;;) {
    NIBBET_ASSIGN(bool row, stmt.step());
    if (!row) break;
    NIBBET_ASSIGN(std::string id, stmt.text_at(at));
    ids.push_back(std::move(id));
  }
  NIBBET_TRY(tx.commit());
  return ids;
}

// Every id of a scope the keys carry (`view`, one the groups could count)
// in a kept order, read without an item row: a frame's from the keys' frame
// index of the order (several frames' in name order read frame by frame
// and merged); a few frames' in the size order through the frame index, each frame's
// items in rowid order (the keys' own, so the keys are read in their
// table's order), tested on their keys and sorted; otherwise by walking
// the order's keys index of the view, testing the scope on each entry.
Result<db::Statement> ids_from_keys(db::Connection& conn, const PageScope& page_scope,
                                    const nibbets::RunScope& view, const std::string& keyed_view,
                                    const Ordering& ordering) {
  auto prepare = [&](const std::string& sql, const nibbets::RunScope& scope,
                     const std::vector<nibbets::SqlValue>& first) -> Result<db::Statement> {
    NIBBET_ASSIGN(db::Statement stmt, conn.prepare(sql));
    NIBBET_TRY(nibbets::bind_values(stmt, first));
    NIBBET_TRY(nibbets::bind_values(stmt, scope.count_values, static_cast<int>(first.size()) + 1));
    return stmt;
  };
  auto walk = [&](const nibbets::RunScope& scope, const std::string& keyed,
                  std::string_view order) {
    return prepare(
        fmt::format("SELECT k.id FROM {} k WHERE {} ORDER BY {}", nibbets::kSortKeys, keyed, order),
        scope, {});
  };
  if (!page_scope.frame_id) return walk(view, keyed_view, ordering.order);
  NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(page_scope));
  if (!page_scope.include_descendants) one_frame(parts, *page_scope.frame_id);
  const nibbets::RunScope scope = nibbets::run_form(parts);
  auto frame = std::find_if(parts.parts.begin(), parts.parts.end(),
                            [](const nibbets::ScopePart& part) { return part.frame_scope; });
  std::optional<std::string> keyed;
  if (scope.count_condition) keyed = nibbets::on_sort_keys(*scope.count_condition, "k");
  if (!keyed || frame == parts.parts.end()) return walk(view, keyed_view, ordering.order);
  if (page_scope.sort_mode == "name") {
    // Several frames' keys: kept from walking the view's name index in order.
    return walk(scope, *keyed,
                page_scope.include_descendants ? "+" + ordering.order : ordering.order);
  }
  if (!page_scope.include_descendants) {
    return prepare(fmt::format("SELECT k.id FROM {0} k INDEXED BY {0}_by_frame_size WHERE {1} "
                               "ORDER BY {2}",
                               nibbets::kSortKeys, *keyed, ordering.order),
                   scope, {});
  }
  NIBBET_ASSIGN(bool lead, frames_lead(conn, page_scope));
  if (!lead) return walk(scope, *keyed, ordering.order);
  return prepare(fmt::format("SELECT k.id FROM nibbets CROSS JOIN {} k ON k.item = nibbets.rowid "
                             "WHERE {} AND {} ORDER BY {}",
                             nibbets::kSortKeys, frame->sql, *keyed, ordering.order),
                 scope, frame->values);
}

// Every id of a scope of capture-time bounds and conditions the keys carry
// (the trash state, frames, facets) in a kept order: the bounds seek the
// keys' date index (a frame's, for a frame view), the other conditions are
// tested on its entries, and only the keys in range are read and sorted.
// The item rows, which the run form reads for each match, are not read.
// None when a condition is one the keys do not carry, or no bound is given.
Result<std::optional<db::Statement>> dated_ids_from_keys(db::Connection& conn,
                                                         const PageScope& page_scope,
                                                         const Ordering& ordering) {
  NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(page_scope));
  if (page_scope.frame_id && !page_scope.include_descendants) {
    one_frame(parts, *page_scope.frame_id);
  }
  std::string condition;
  std::vector<nibbets::SqlValue> values;
  bool bounded = false;
  for (const nibbets::ScopePart& part : parts.parts) {
    std::optional<std::string> keyed = part.date_keys_sql;
    if (keyed) {
      bounded = true;
    } else if (part.count_sql) {
      keyed = nibbets::on_sort_keys(*part.count_sql, "k");
    }
    if (!keyed) return std::nullopt;
    condition += condition.empty() ? *keyed : " AND " + *keyed;
    values.insert(values.end(), part.values.begin(), part.values.end());
  }
  if (!bounded) return std::nullopt;
  NIBBET_ASSIGN(
      db::Statement stmt,
      conn.prepare(fmt::format(
          "SELECT k.id FROM {0} k INDEXED BY {0}_by_{1}date WHERE {2} ORDER BY {3}",
          nibbets::kSortKeys, page_scope.frame_id ? "frame_" : "", condition, ordering.order)));
  NIBBET_TRY(nibbets::bind_values(stmt, values));
  return stmt;
}

}  // namespace

Result<std::vector<std::string>> Store::list_nibbet_ids_at_revision(
    const PageScope& page_scope, std::optional<std::string> expected_palette_revision) const {
  NIBBET_ASSIGN(PreparedRead read, prepare_read(*this, page_scope, std::nullopt));
  db::Connection& conn = *read.conn;
  if (page_scope.filter.color && expected_palette_revision) {
    NIBBET_ASSIGN(db::Statement row,
                  conn.one_row("SELECT palette_revision FROM vault_metadata WHERE id = 1"));
    NIBBET_ASSIGN(std::int64_t revision, row.int64_at(0));
    if (std::to_string(revision) != *expected_palette_revision) {
      return fail(CoreError::invalid_input("Color results changed. Refresh before selecting all."));
    }
  }
  if (read.scope.count_condition) {
    // A scope the groups count as empty reads nothing more.
    NIBBET_ASSIGN(bool counted, nibbets::facet_counts_present(conn));
    if (counted) {
      NIBBET_ASSIGN(db::Statement stmt,
                    conn.prepare(fmt::format("SELECT COALESCE(sum(items), 0) FROM {} WHERE {}",
                                             nibbets::kFacetCounts, *read.scope.count_condition)));
      NIBBET_TRY(nibbets::bind_values(stmt, read.scope.count_values));
      NIBBET_TRY(stmt.expect_row());
      NIBBET_ASSIGN(std::int64_t count, stmt.int64_at(0));
      if (count == 0) {
        NIBBET_TRY(read.tx.commit());
        return std::vector<std::string>{};
      }
    }
  }
  // The keys carry the scope and the facets: a scope the groups could
  // count is read from a keys index alone in the kept orders, and its
  // format and orientation are tested on the keys in any order.
  NIBBET_ASSIGN(bool keys, nibbets::sort_keys_ready(conn, false));
  std::optional<std::string> keyed_view;
  if (keys && read.ordering.keyed && read.scope.count_condition) {
    keyed_view = nibbets::on_sort_keys(*read.scope.count_condition, "k");
  }
  if (keyed_view) {
    NIBBET_ASSIGN(db::Statement stmt,
                  ids_from_keys(conn, page_scope, read.scope, *keyed_view, read.ordering));
    return collect_ids(stmt, read.tx);
  }
  if (keys && read.ordering.keyed && read.scope.keys_condition) {
    // So is a scope with a size range, the keys carrying it whole. In the
    // name order the name index is walked, the size tested on each entry,
    // only when the range holds about the whole view, as a page weighs it;
    // otherwise the range is read from the size index and sorted.
    std::string keys_from = fmt::format("{} k", nibbets::kSortKeys);
    std::string condition = *read.scope.keys_condition;
    if (read.scope.keyed_within && page_scope.sort_mode != "largest") {
      const std::int64_t within = std::max<std::int64_t>(*read.scope.keyed_within, 0);
      NIBBET_ASSIGN(bool walk, size_walk(conn, read.ordering, page_scope, 0,
                                         static_cast<std::uint64_t>(within), within));
      if (walk) {
        condition = *read.scope.keys_walk_condition;
      } else {
        keys_from = range_keys(page_scope);
      }
    }
    NIBBET_ASSIGN(db::Statement stmt,
                  conn.prepare(fmt::format("SELECT k.id FROM {} WHERE {} ORDER BY {}", keys_from,
                                           condition, read.ordering.order)));
    NIBBET_TRY(nibbets::bind_values(stmt, read.scope.keys_values));
    return collect_ids(stmt, read.tx);
  }
  if (keys && read.ordering.keyed) {
    // So is a scope of capture-time bounds, the range read from the keys.
    NIBBET_ASSIGN(std::optional<db::Statement> dated,
                  dated_ids_from_keys(conn, page_scope, read.ordering));
    if (dated) return collect_ids(*dated, read.tx);
  }
  if (keys) {
    // So is a scope of one tag, the tag probed or its items sorted.
    NIBBET_ASSIGN(std::optional<db::Statement> tagged,
                  tag_ids_from_keys(conn, page_scope, read.scope, read.ordering));
    if (tagged) return collect_ids(*tagged, read.tx);
  }
  {
    // In the other orders, from the tag's entries.
    NIBBET_ASSIGN(std::optional<db::Statement> tagged,
                  tag_ids_from_entries(conn, page_scope, read.scope, read.ordering));
    if (tagged) return collect_ids(*tagged, read.tx);
  }
  {
    // Several tags, from the entries of the one with the fewest.
    NIBBET_ASSIGN(std::optional<TagSetRead> tagged,
                  tag_set_ids(conn, page_scope, read.scope, read.ordering));
    if (tagged) return collect_ids(tagged->stmt, read.tx, tagged->at);
  }
  // So is such a scope under a facet in date order, from the keys' date
  // indexes.
  if (!read.ordering.keyed) {
    NIBBET_ASSIGN(std::optional<DateKeysRead> dated,
                  date_keys_read(conn, page_scope, read.scope, 0, std::nullopt));
    if (dated) {
      NIBBET_ASSIGN(db::Statement stmt, conn.prepare(dated->sql));
      NIBBET_TRY(nibbets::bind_values(stmt, dated->values));
      return collect_ids(stmt, read.tx);
    }
  }
  nibbets::RunScope& scope = read.scope;
  bool joined = read.ordering.keyed;
  bool dated_walk = false;
  std::optional<RangeMatches> range_matches;
  {
    NIBBET_ASSIGN(nibbets::ScopeParts parts, nibbets::build_scope_parts(page_scope));
    // A rare text is read from its candidates, listed once.
    NIBBET_ASSIGN(std::optional<bool> listed, list_rare_text(conn, parts));
    static_cast<void>(listed);
    NIBBET_TRY(lead_by_sort_keys(conn, parts));
    if (page_scope.frame_id && !page_scope.include_descendants) {
      one_frame(parts, *page_scope.frame_id);
    }
    if (page_scope.filter.captured_after || page_scope.filter.captured_before) {
      RangeRead how{.ids = true};
      const std::string mode = page_scope.sort_mode.value_or(page_scope.trashed ? "" : "newest");
      if (!read.ordering.keyed && (mode == "newest" || mode == "oldest")) {
        how.order = read.ordering.order;
      }
      NIBBET_ASSIGN(DatesLead led, dates_lead(conn, parts, how));
      dated_walk = led.led;
      range_matches = std::move(led.matches);
    }
    // A trash with fewer items than the text has candidates is read
    // testing each of its items, as its pages are.
    NIBBET_TRY(scope_leads(conn, page_scope, parts));
    if (keys && facets_on_keys(parts)) joined = true;
    scope = nibbets::run_form(parts);
  }
  if (range_matches && range_matches->ordered) {
    NIBBET_TRY(read.tx.commit());
    return std::move(range_matches->ids);
  }
  if (range_matches) {
    // The known matches of a text in a date range, sorted.
    NIBBET_ASSIGN(db::Statement stmt,
                  listed_in_order(conn, scope, read.ordering, range_matches->rowids, "nibbets.id"));
    return collect_ids(stmt, read.tx);
  }
  // Every match is read: where a set or a frame leads, its matches are
  // found and sorted; a date range that leads a text, or a scope the date
  // index answers (with the keys), is read through the date index; under
  // other conditions the active items of every frame are read in one pass
  // over the table (with their keys, in the table's order) and sorted,
  // rather than row by row in an index's order.
  Ordering ordering = read.ordering;
  ordering.walk = false;
  std::string where = scope.condition;
  std::string order = ordering.order;
  if (dated_walk) {
    where = scope.walk_condition;
  } else if (!scope.driven && !page_scope.trashed) {
    if (!ordering.keyed && scope.dated) {
      where = scope.walk_condition;
    } else if (!page_scope.frame_id) {
      where = scope.scan_condition;
      if (!ordering.keyed) order = "+" + order;
    }
  }
  // The keys are joined to the items (the items lead) for the kept orders
  // and for facets read from them.
  ordering.keyed = joined;
  NIBBET_ASSIGN(db::Statement stmt,
                conn.prepare(fmt::format("SELECT nibbets.id {} WHERE {} ORDER BY {}",
                                         from_clause(scope, &ordering), where, order)));
  NIBBET_TRY(nibbets::bind_values(stmt, scope.values));
  return collect_ids(stmt, read.tx);
}

}  // namespace nibbet
