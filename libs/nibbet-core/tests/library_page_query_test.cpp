#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "nibbet/store/page_query.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::ItemSpec;
using testing::Library;
using testing::PaletteEntry;
using Strings = std::vector<std::string>;

constexpr std::uint64_t kAll = 1000;

// An item written by another writer, a connection without our functions,
// so the search index has not taken it in yet.
void add_by_raw_writer(const Library& lib, const std::string& frame, const std::string& title,
                       const std::string& captured_at) {
  auto raw = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->execute("PRAGMA busy_timeout = 5000"));
  ASSERT_TRUE(raw->run(
      "INSERT INTO nibbets (id, frame_id, title, original_path, thumbnail_path, captured_at, "
      "created_at, updated_at) VALUES ('raw-1', ?1, ?2, 'o', 't', ?3, 'x', 'x')",
      frame, title, captured_at));
}

// The defined statement: the scope and ordering as built, run with the
// frame row joined, exactly as the page query describes it.
Strings defined_ids(const Library& lib, const std::optional<std::string>& frame, bool descendants,
                    bool trashed, const NibbetFilter& filter,
                    const std::optional<std::string>& sort) {
  return testing::defined_ids(lib, {.frame_id = frame,
                                    .include_descendants = descendants,
                                    .trashed = trashed,
                                    .filter = filter,
                                    .sort_mode = sort});
}

Strings ids_of(const std::vector<Nibbet>& items) {
  Strings out;
  for (const auto& n : items) out.push_back(n.id);
  return out;
}

// A small library with one item per property the filters look at.
struct Gallery {
  Library lib;
  std::string travel, beach, hidden;
  std::map<std::string, std::string> id;  // title -> item id

  Gallery() {
    travel = lib.frame("Travel");
    beach = lib.frame("Beach", travel);
    hidden = lib.frame("Hidden", travel);
    auto put = [&](ItemSpec spec) {
      Nibbet n = lib.add(spec);
      id[*spec.title] = n.id;
    };
    ItemSpec s;
    s = {};
    s.frame_id = travel;
    s.title = "\u00c9clair au chocolat";
    s.note = "Sweet";
    s.tags = {"Red", "Food"};
    s.source_url = "https://www.Example.com/a";
    s.width = 200;
    s.height = 100;
    s.file_size = 5000;
    s.palette = {{255, 0, 0, 0.6}, {0, 255, 0, 0.4}};
    put(s);
    s = {};
    s.frame_id = beach;
    s.title = "beach day";
    s.note = "   ";
    s.tags = {"red"};
    s.page_url = "http://example.org/b";
    s.mime_type = "image/jpeg";
    s.width = 100;
    s.height = 200;
    s.file_size = 100;
    s.palette = {{0, 0, 255, 1.0}};
    put(s);
    s = {};
    s.title = "square";
    s.mime_type = "IMAGE/GIF";
    s.width = 50;
    s.height = 50;
    s.file_size = 50000;
    s.creator_name = "Ann";
    s.site_name = "Flickr";
    s.palette = {{255, 0, 0, 1.0}};
    s.palette_status = "pending";
    put(s);
    s = {};
    s.title = "no dims";
    s.mime_type = std::nullopt;
    s.width = std::nullopt;
    s.height = std::nullopt;
    s.file_size = std::nullopt;
    s.palette = {{255, 0, 0, 1.0}};
    s.palette_version = 2;
    put(s);
    s = {};
    s.title = "other bytes";
    s.palette = {{255, 0, 0, 1.0}};
    s.palette_sha = "0000";
    put(s);
    s = {};
    s.title = "faint red";
    s.palette = {{255, 0, 0, 0.005}, {10, 10, 10, 0.995}};
    put(s);
    s = {};
    s.title = "near red";
    s.palette = {{240, 0, 0, 1.0}};
    put(s);
    s = {};
    s.title = "tall no width";
    s.width = std::nullopt;
    s.height = 10;
    put(s);
    s = {};
    s.frame_id = travel;
    s.title = "gone";
    s.tags = {"Red"};
    put(s);
    EXPECT_TRUE(lib.core().delete_nibbet_with_policy(id["gone"], 30));
    s = {};
    s.frame_id = hidden;
    s.title = "hidden";
    s.tags = {"Red"};
    put(s);
    s = {};
    s.frame_id = hidden;
    s.title = "hidden trashed";
    put(s);
    EXPECT_TRUE(lib.core().delete_nibbet_with_policy(id["hidden trashed"], 30));
    EXPECT_TRUE(lib.core().delete_frame_with_policy(hidden, 30));
  }

  std::set<std::string> titles(const Strings& ids) const {
    std::set<std::string> out;
    for (const auto& [title, i] : id) {
      if (std::find(ids.begin(), ids.end(), i) != ids.end()) out.insert(title);
    }
    return out;
  }
};

const std::set<std::string> kActive = {"\u00c9clair au chocolat",
                                       "beach day",
                                       "square",
                                       "no dims",
                                       "other bytes",
                                       "faint red",
                                       "near red",
                                       "tall no width"};

std::set<std::string> all_but(std::initializer_list<std::string> left_out) {
  std::set<std::string> out = kActive;
  for (const auto& t : left_out) out.erase(t);
  return out;
}

double distance(PaletteEntry x, PaletteEntry y) {
  auto a = palette::rgb_lab(x.r, x.g, x.b);
  auto b = palette::rgb_lab(y.r, y.g, y.b);
  return std::sqrt((a.l - b.l) * (a.l - b.l) + (a.a - b.a) * (a.a - b.a) +
                   (a.b - b.b) * (a.b - b.b));
}

TEST(LibraryPageQuery, EveryFilterSelectsWhatItSays) {
  Gallery g;
  const std::string eclair = "\u00c9clair au chocolat";
  auto near_dist = distance({255, 0, 0}, {240, 0, 0});
  auto below = static_cast<std::uint16_t>(std::floor(near_dist * 1000));
  auto above = static_cast<std::uint16_t>(std::ceil(near_dist * 1000));
  ASSERT_LT(below, above);

  struct Case {
    const char* what;
    NibbetFilter filter;
    std::set<std::string> titles;
  };
  auto f = [](auto set) {
    NibbetFilter filter;
    set(filter);
    return filter;
  };
  const Case cases[] = {
      {"empty", {}, kActive},
      {"query folds full Unicode", f([](auto& x) { x.query = "  \u00c9CLAIR "; }), {eclair}},
      {"query lower-case accent", f([](auto& x) { x.query = "\u00e9clair"; }), {eclair}},
      {"query of blanks", f([](auto& x) { x.query = " \t "; }), kActive},
      {"query frame name", f([](auto& x) { x.query = "TRAVEL"; }), {eclair}},
      {"query note", f([](auto& x) { x.query = "sweet"; }), {eclair}},
      {"query url", f([](auto& x) { x.query = "example.org"; }), {"beach day"}},
      {"tags any case",
       f([](auto& x) {
         x.tags = {"  RED ", ""};
       }),
       {eclair, "beach day"}},
      {"tags all needed",
       f([](auto& x) {
         x.tags = {"red", "food"};
       }),
       {eclair}},
      {"mime lower-cased both sides",
       f([](auto& x) { x.mime_types = {" IMAGE/PNG "}; }),
       {eclair, "other bytes", "faint red", "near red", "tall no width"}},
      {"mime of stored capitals",
       f([](auto& x) {
         x.mime_types = {"image/gif", " "};
       }),
       {"square"}},
      {"domain", f([](auto& x) { x.source_domain = "HTTPS://www.EXAMPLE.com//"; }), {eclair}},
      {"domain emptied", f([](auto& x) { x.source_domain = "https://"; }), kActive},
      {"source kind source", f([](auto& x) { x.source_kind = "source"; }), {eclair, "beach day"}},
      {"source kind local", f([](auto& x) { x.source_kind = "local"; }),
       all_but({eclair, "beach day"})},
      {"source kind all", f([](auto& x) { x.source_kind = "all"; }), kActive},
      {"min width", f([](auto& x) { x.min_width = 150; }), {eclair}},
      {"max width", f([](auto& x) { x.max_width = 60; }), {"square"}},
      {"min height", f([](auto& x) { x.min_height = 150; }), {"beach day"}},
      {"max height", f([](auto& x) { x.max_height = 10; }), {"tall no width"}},
      {"min size", f([](auto& x) { x.min_file_size = 5000; }), {eclair, "square"}},
      {"max size", f([](auto& x) { x.max_file_size = 100; }), {"beach day"}},
      {"square",
       f([](auto& x) { x.orientation = "square"; }),
       {"square", "other bytes", "faint red", "near red"}},
      {"portrait", f([](auto& x) { x.orientation = "portrait"; }), {"beach day", "tall no width"}},
      {"landscape", f([](auto& x) { x.orientation = "landscape"; }), {eclair}},
      {"orientation all", f([](auto& x) { x.orientation = "all"; }), kActive},
      {"has notes", f([](auto& x) { x.has_notes = true; }), {eclair}},
      {"has no notes", f([](auto& x) { x.has_notes = false; }), all_but({eclair})},
      {"note contains", f([](auto& x) { x.note_contains = "SWEE"; }), {eclair}},
      {"title contains", f([](auto& x) { x.title_contains = "\u00c9CL"; }), {eclair}},
      {"site contains", f([](auto& x) { x.site_contains = "flick"; }), {"square"}},
      {"creator contains", f([](auto& x) { x.creator_contains = " ANN "; }), {"square"}},
      {"colour exact",
       f([](auto& x) {
         x.color = ColorFilter{"#FF0000", 0};
       }),
       {eclair}},
      {"colour just short",
       f([&](auto& x) {
         x.color = ColorFilter{"#FF0000", below};
       }),
       {eclair}},
      {"colour just within",
       f([&](auto& x) {
         x.color = ColorFilter{"#FF0000", above};
       }),
       {eclair, "near red"}},
      {"colour and tag",
       f([](auto& x) {
         x.color = ColorFilter{"#0000FF", 5};
         x.tags = {"red"};
       }),
       {"beach day"}},
  };
  for (const Case& c : cases) {
    auto page = g.lib.core().list_nibbet_page_snapshot({.filter = c.filter}, {.limit = kAll});
    ASSERT_TRUE(page) << c.what << ": " << page.error().message();
    EXPECT_EQ(g.titles(ids_of(page->items)), c.titles) << c.what;
    EXPECT_EQ(page->total, c.titles.size()) << c.what;
    EXPECT_EQ(ids_of(page->items), defined_ids(g.lib, std::nullopt, false, false, c.filter, {}))
        << c.what;
  }
}

TEST(LibraryPageQuery, CapturedBoundsCompareText) {
  Library lib;
  ItemSpec s;
  s.title = "a";
  s.captured_at = "2025-03-01T00:00:00+00:00";
  lib.add(s);
  s.title = "b";
  s.captured_at = "2025-03-02T00:00:00+00:00";
  lib.add(s);
  NibbetFilter f;
  f.captured_after = " 2025-03-02T00:00:00+00:00 ";
  EXPECT_EQ(lib.core().list_nibbet_page_snapshot({.filter = f}, {.limit = 10})->total, 1u);
  f.captured_before = "2025-03-01T12";
  EXPECT_EQ(lib.core().list_nibbet_page_snapshot({.filter = f}, {.limit = 10})->total, 0u);
  f.captured_after = "  ";
  EXPECT_EQ(lib.core().list_nibbet_page_snapshot({.filter = f}, {.limit = 10})->total, 1u);
}

TEST(LibraryPageQuery, FrameScopesAndViews) {
  Gallery g;
  auto titles = [&](std::optional<std::string> frame, bool descendants, bool trashed) {
    auto page = g.lib.core().list_nibbet_page_snapshot(
        {.frame_id = frame, .include_descendants = descendants, .trashed = trashed},
        {.limit = kAll});
    EXPECT_TRUE(page) << page.error().message();
    return page ? g.titles(ids_of(page->items)) : std::set<std::string>{};
  };
  const std::string eclair = "\u00c9clair au chocolat";
  EXPECT_EQ(titles(g.travel, false, false), (std::set<std::string>{eclair}));
  EXPECT_EQ(titles(g.travel, true, false), (std::set<std::string>{eclair, "beach day"}));
  EXPECT_EQ(titles(std::nullopt, true, false), kActive);
  // Items of a trashed frame are in neither view, trashed or not.
  EXPECT_EQ(titles(std::nullopt, false, true), (std::set<std::string>{"gone"}));
  EXPECT_EQ(titles(g.travel, true, true), (std::set<std::string>{"gone"}));

  // An active frame below a trashed one is not reached by the walk.
  std::string under = g.lib.frame("Under", g.beach);
  g.lib.add_titled(under, "deep");
  g.lib.exec("UPDATE frames SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = '" + g.beach +
             "'");
  EXPECT_EQ(titles(g.travel, true, false), (std::set<std::string>{eclair}));

  for (const std::string& missing : {g.hidden, std::string("nope")}) {
    auto r = g.lib.core().list_nibbet_page_snapshot(
        {.frame_id = missing, .include_descendants = true}, {.limit = 10});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Frame was not found");
  }
}

TEST(LibraryPageQuery, ErrorsInCheckOrder) {
  Gallery g;
  auto f = [](auto set) {
    NibbetFilter filter;
    set(filter);
    return filter;
  };
  const std::string bad_color =
      "invalid input: Color requires uppercase #RRGGBB and an integer tolerance from 0 to 200";
  constexpr std::uint64_t kTooBig = std::uint64_t{1} << 63;
  struct Case {
    const char* what;
    std::optional<std::string> frame;
    bool trashed;
    NibbetFilter filter;
    std::optional<std::string> sort;
    std::uint64_t offset, limit;
    std::string error;
  };
  const Case cases[] = {
      {"33 tags, most blank",
       {},
       false,
       f([](auto& x) { x.tags = Strings(33, " "); }),
       {},
       0,
       1,
       "invalid input: Nibbet filter contains too many tag or format values"},
      {"17 formats",
       {},
       false,
       f([](auto& x) { x.mime_types = Strings(17, "image/png"); }),
       {},
       0,
       1,
       "invalid input: Nibbet filter contains too many tag or format values"},
      {"limits before colour",
       {},
       false,
       f([](auto& x) {
         x.tags = Strings(33, "a");
         x.color = ColorFilter{"#fff", 0};
       }),
       {},
       0,
       1,
       "invalid input: Nibbet filter contains too many tag or format values"},
      {"lower-case colour",
       {},
       false,
       f([](auto& x) {
         x.color = ColorFilter{"#ff0000", 1};
       }),
       {},
       0,
       1,
       bad_color},
      {"colour before source kind",
       {},
       false,
       f([](auto& x) {
         x.color = ColorFilter{"#FF0000", 201};
         x.source_kind = "web";
       }),
       {},
       0,
       1,
       bad_color},
      {"source kind before bounds",
       {},
       false,
       f([](auto& x) {
         x.source_kind = "Source";
         x.min_width = -1;
       }),
       {},
       0,
       1,
       "invalid input: Unknown Nibbet source kind: Source"},
      {"bounds before orientation",
       {},
       false,
       f([](auto& x) {
         x.max_file_size = -1;
         x.orientation = "round";
       }),
       {},
       0,
       1,
       "invalid input: Nibbet numeric filters cannot be negative"},
      {"orientation",
       {},
       false,
       f([](auto& x) { x.orientation = " square"; }),
       {},
       0,
       1,
       "invalid input: Unknown Nibbet orientation:  square"},
      {"filter before sort",
       {},
       false,
       f([](auto& x) { x.orientation = "x"; }),
       "nope",
       0,
       1,
       "invalid input: Unknown Nibbet orientation: x"},
      {"deleted in active view",
       {},
       false,
       {},
       "deleted",
       0,
       1,
       "invalid input: Unknown Nibbet sort mode: deleted"},
      {"deleted-oldest in active view",
       {},
       false,
       {},
       "deleted-oldest",
       0,
       1,
       "invalid input: Unknown Nibbet sort mode: deleted-oldest"},
      {"sort is case-sensitive",
       {},
       true,
       {},
       "Newest",
       0,
       1,
       "invalid input: Unknown Nibbet sort mode: Newest"},
      {"sort before limit",
       {},
       false,
       {},
       "x",
       0,
       kTooBig,
       "invalid input: Unknown Nibbet sort mode: x"},
      {"limit before offset",
       {},
       false,
       {},
       {},
       kTooBig,
       kTooBig,
       "invalid input: Nibbet page limit is too large"},
      {"offset", {}, false, {}, {}, kTooBig, 1, "invalid input: Nibbet page offset is too large"},
      {"frame before filter",
       std::string("nope"),
       false,
       f([](auto& x) { x.orientation = "x"; }),
       {},
       0,
       1,
       "Frame was not found"},
  };
  for (const Case& c : cases) {
    auto r = g.lib.core().list_nibbet_page_snapshot(
        {.frame_id = c.frame, .trashed = c.trashed, .filter = c.filter, .sort_mode = c.sort},
        {.offset = c.offset, .limit = c.limit});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // The largest values that fit are accepted.
  constexpr std::uint64_t kMax = kTooBig - 1;
  auto edge = g.lib.core().list_nibbet_page_snapshot({}, {.offset = kMax, .limit = kMax});
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_TRUE(edge->items.empty());
  EXPECT_EQ(edge->total, kActive.size());
  // The same through a colour set, which pages its matches itself.
  NibbetFilter red;
  red.color = ColorFilter{"#FF0000", 200};
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, kMax}) {
    auto page =
        g.lib.core().list_nibbet_page_snapshot({.filter = red}, {.offset = offset, .limit = kMax});
    ASSERT_TRUE(page) << page.error().message();
    Strings all = defined_ids(g.lib, {}, false, false, red, {});
    EXPECT_EQ(page->total, all.size());
    std::size_t from = std::min<std::uint64_t>(offset, all.size());
    EXPECT_EQ(ids_of(page->items), Strings(all.begin() + from, all.end())) << offset;
  }
}

TEST(LibraryPageQuery, SortModes) {
  Library lib;
  struct Item {
    const char* title;
    std::int64_t size;
  };
  // Equal capture times exercise the tie-break on the id.
  std::string same = "2025-05-05T00:00:00+00:00";
  std::map<std::string, Nibbet> by_title;
  for (auto [title, size] : {Item{"b", 30}, Item{"\u00c1", 10}, Item{"C", 20}, Item{"a", 20}}) {
    ItemSpec s;
    s.title = title;
    s.file_size = size;
    if (std::string(title) == "C" || std::string(title) == "a") s.captured_at = same;
    by_title[title] = lib.add(s);
  }
  auto order = [&](const std::optional<std::string>& mode, bool trashed) {
    auto page = lib.core().list_nibbet_page_snapshot({.trashed = trashed, .sort_mode = mode},
                                                     {.limit = kAll});
    EXPECT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids_of(page->items), defined_ids(lib, {}, false, trashed, {}, mode));
    Strings out;
    for (const auto& n : page->items) out.push_back(*n.title);
    return out;
  };
  const Nibbet& c = by_title["C"];
  const Nibbet& a = by_title["a"];
  bool c_first = c.id > a.id;
  Strings newest = c_first ? Strings{"C", "a", "\u00c1", "b"} : Strings{"a", "C", "\u00c1", "b"};
  Strings oldest = c_first ? Strings{"b", "\u00c1", "a", "C"} : Strings{"b", "\u00c1", "C", "a"};
  EXPECT_EQ(order(std::nullopt, false), newest);
  EXPECT_EQ(order("newest", false), newest);
  EXPECT_EQ(order("oldest", false), oldest);
  // Full case folding: Á sorts as á, after the ASCII letters.
  Strings name = {"a", "b", "C", "\u00c1"};
  EXPECT_EQ(order("name", false), name);
  EXPECT_EQ(order("largest", false)[0], "b");
  EXPECT_EQ(order("largest", false)[3], "\u00c1");

  // Trash view: deletion time, newest first, by default.
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(by_title["b"].id, 30));
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(by_title["C"].id, 30));
  EXPECT_EQ(order(std::nullopt, true), (Strings{"C", "b"}));
  EXPECT_EQ(order("deleted", true), (Strings{"C", "b"}));
  EXPECT_EQ(order("deleted-oldest", true), (Strings{"b", "C"}));
  EXPECT_EQ(order("name", true), (Strings{"b", "C"}));
}

TEST(LibraryPageQuery, PagingEdgesAndPageRecord) {
  Library lib;
  for (int i = 0; i < 5; ++i) lib.add_titled(lib.inbox(), "n" + std::to_string(i));
  auto all = lib.core().list_nibbet_page_snapshot({}, {.limit = kAll});
  ASSERT_TRUE(all);
  Strings joined;
  for (std::uint64_t offset = 0; offset < 6; offset += 2) {
    auto page = lib.core().list_nibbet_page_snapshot({}, {.offset = offset, .limit = 2});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 5u);
    for (const auto& n : page->items) joined.push_back(n.id);
  }
  EXPECT_EQ(joined, ids_of(all->items));
  auto past = lib.core().list_nibbet_page_snapshot({}, {.offset = 50, .limit = 2});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->items.empty());
  EXPECT_EQ(past->total, 5u);
  EXPECT_TRUE(lib.core().list_nibbet_page_snapshot({}, {.limit = 0})->items.empty());
  auto plain = lib.core().list_nibbet_page_snapshot({}, {.offset = 1, .limit = 3});
  ASSERT_TRUE(plain);
  EXPECT_EQ(ids_of(plain->items), Strings(joined.begin() + 1, joined.begin() + 4));

  EXPECT_EQ(effective_page_limit(std::nullopt), 60u);
  EXPECT_EQ(effective_page_limit(0), 1u);
  EXPECT_EQ(effective_page_limit(200), 200u);
  EXPECT_EQ(effective_page_limit(201), 200u);
  struct Case {
    std::uint64_t offset, limit, total;
    bool has_more;
  };
  for (const Case& c : {Case{0, 60, 61, true}, Case{60, 60, 61, false}, Case{100, 60, 61, false},
                        Case{UINT64_MAX - 1, 200, UINT64_MAX, false}}) {
    NibbetPageSnapshot snap;
    snap.total = c.total;
    EXPECT_EQ(make_nibbet_page(snap, c.offset, c.limit).has_more, c.has_more) << c.offset;
  }
  NibbetPage page =
      make_nibbet_page(NibbetPageSnapshot{{}, 61, "7", "3"}, 0, effective_page_limit(std::nullopt));
  EXPECT_EQ(
      json::dump(to_json(page)),
      R"({"items":[],"offset":0,"limit":60,"total":61,"hasMore":true,"revision":"7","paletteRevision":"3"})");
}

// Every statement of one page query, in the order SQLite ran them.
Strings trace_statements(const NibbetCore& core, const std::function<void()>& run) {
  Strings seen;
  {
    auto conn = core.conn();
    sqlite3_trace_v2((*conn)->raw(), SQLITE_TRACE_STMT,
                     [](unsigned, void* ctx, void* p, void*) {
                       char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
                       static_cast<Strings*>(ctx)->push_back(sql != nullptr ? sql : "");
                       sqlite3_free(sql);
                       return 0;
                     },
                     &seen);
  }
  run();
  auto conn = core.conn();
  sqlite3_trace_v2((*conn)->raw(), 0, nullptr, nullptr);
  return seen;
}

// Every id of `scope` into `ids`, with the statements that read them.
Strings traced_ids(const NibbetCore& core, const PageScope& scope, Strings& ids) {
  return trace_statements(core, [&] {
    auto all = core.list_nibbet_ids_at_revision(scope, {});
    ASSERT_TRUE(all) << all.error().message();
    ids = *all;
  });
}

TEST(LibraryPageQuery, RevisionsCountAndPageComeFromOneTransaction) {
  Gallery g;
  NibbetFilter filter;
  filter.color = ColorFilter{"#FF0000", 10};
  std::optional<NibbetPageSnapshot> page;
  Strings seen = trace_statements(g.lib.core(), [&] {
    auto r = g.lib.core().list_nibbet_page_snapshot({.filter = filter}, {.limit = 10});
    ASSERT_TRUE(r);
    page = std::move(*r);
  });
  ASSERT_TRUE(page);
  EXPECT_EQ(page->revision, std::to_string(*g.lib.core().library_revision()));
  EXPECT_EQ(page->palette_revision, "0");
  // The frame check (here none) runs before; everything else sits inside
  // one BEGIN ... COMMIT.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), "BEGIN");
  EXPECT_TRUE(seen[1].starts_with("SELECT revision, palette_revision")) << seen[1];
  for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].starts_with("SELECT ")) << seen[i];
  }
  EXPECT_EQ(seen.back(), "COMMIT");

  g.lib.exec("UPDATE vault_metadata SET palette_revision = 12 WHERE id = 1");
  EXPECT_EQ(g.lib.core().list_nibbet_page_snapshot({}, {.limit = 1})->palette_revision, "12");
}

TEST(LibraryPageQuery, SnapshotStaysWholeWhileAnotherProcessWrites) {
  Library lib;
  std::string inbox = lib.inbox();
  lib.add_titled(inbox, "seed");
  // Another connection adds items and moves the palette revision in the same
  // transaction; every page must see both or neither.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto other = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("PRAGMA busy_timeout = 5000"));
    for (int i = 0; i < 200 && !stop; ++i) {
      std::string id = ids::new_uuid_v4();
      auto s = other->execute(
          "BEGIN IMMEDIATE; INSERT INTO nibbets (id, frame_id, original_path, thumbnail_path, "
          "captured_at, created_at, updated_at) VALUES ('" +
          id + "', '" + inbox +
          "', 'o', 't', 'x', 'x', 'x'); UPDATE vault_metadata SET palette_revision = "
          "palette_revision + 1; COMMIT;");
      ASSERT_TRUE(s) << s.error().message();
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto page = lib.core().list_nibbet_page_snapshot({}, {.limit = 1});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, std::stoull(page->palette_revision) + 1);
  }
  stop = true;
  writer.join();
}

// The pages of a scope, read two at a time as the gallery appends them,
// with the total of each.
struct Paged {
  Strings ids;
  std::set<std::uint64_t> totals;
};
Paged paged(const NibbetCore& core, const PageScope& scope) {
  Paged out;
  for (std::uint64_t offset = 0;; offset += 2) {
    auto page = core.list_nibbet_page_snapshot(scope, {.offset = offset, .limit = 2});
    EXPECT_TRUE(page) << page.error().message();
    if (!page) return out;
    out.totals.insert(page->total);
    for (const auto& n : page->items) out.ids.push_back(n.id);
    if (page->items.empty() || offset + 2 >= page->total) return out;
  }
}

TEST(LibraryPageQuery, KeptTotalsAndOrdersFollowEveryWrite) {
  Gallery g;
  NibbetFilter red, tagged, two, text, dated, wide;
  red.color = ColorFilter{"#FF0000", 60};
  tagged.tags = {"red"};
  two.tags = {"red", "food"};
  text.query = "e";
  dated.query = "e";
  dated.captured_after = "2000-01-01";
  wide.query = "ea";
  const std::vector<std::pair<std::string, PageScope>> scopes = {
      {"colour", {.filter = red}},
      {"colour by name", {.filter = red, .sort_mode = "name"}},
      {"tag", {.filter = tagged}},
      {"two tags", {.filter = two}},
      {"text in a date range", {.filter = dated, .sort_mode = "name"}},
      {"text", {.filter = text, .sort_mode = "oldest"}},
      {"two letters", {.filter = wide}},
      {"frame tree", {.frame_id = g.travel, .include_descendants = true}},
      {"trash", {.trashed = true}},
      // Walked: the pages past the second read on ahead.
      {"every item", {}},
      {"every item by name", {.sort_mode = "name"}},
      {"tag by size", {.filter = tagged, .sort_mode = "largest"}},
  };
  auto other_writer = [&](const std::string& sql) {
    auto raw = db::Connection::open(g.lib.root() / "nibbet.db", kOpenFlags);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->execute("PRAGMA busy_timeout = 5000"));
    auto s = raw->execute(sql);
    ASSERT_TRUE(s) << s.error().message();
  };
  // Each write changes what some scopes hold; tags and palettes change no
  // revision, and the last two come from another connection.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"tags of an item",
       [&] {
         ASSERT_TRUE(g.lib.core().set_nibbet_tags(g.id["square"], {"Red", "new"}));
       }},
      {"an item trashed",
       [&] { ASSERT_TRUE(g.lib.core().delete_nibbet_with_policy(g.id["beach day"], 30)); }},
      {"a title", [&] { g.lib.exec("UPDATE nibbets SET title = 'ea' WHERE title = 'square'"); }},
      {"tags by another connection",
       [&] {
         other_writer(fmt::format("DELETE FROM nibbet_tags WHERE nibbet_id = '{}'",
                                  g.id["\u00c9clair au chocolat"]));
       }},
      {"a palette by another connection",
       [&] {
         other_writer(fmt::format(
             "UPDATE asset_palettes SET status = 'failed' WHERE asset_id = (SELECT asset_id FROM "
             "nibbets WHERE id = '{}')",
             g.id["near red"]));
       }},
  };
  auto check = [&](const std::string& when) {
    for (const auto& [name, scope] : scopes) {
      const Strings defined = testing::defined_ids(g.lib, scope);
      // Twice: the second reads what the first kept.
      for (int pass = 0; pass < 2; ++pass) {
        Paged got = paged(g.lib.core(), scope);
        EXPECT_EQ(got.ids, defined) << name << " " << when << " pass " << pass;
        EXPECT_EQ(got.totals, std::set<std::uint64_t>{defined.size()})
            << name << " " << when << " pass " << pass;
      }
    }
  };
  check("at first");
  for (const auto& [name, write] : writes) {
    write();
    check("after " + name);
  }
  // The next page reads what the first kept: neither the colours of a scope
  // whose order was kept nor the count of a total that was.
  const std::pair<PageScope, std::string> next_pages[] = {{{.filter = red}, "colors"},
                                                          {{.filter = wide}, "count("}};
  for (const auto& [scope, unread] : next_pages) {
    ASSERT_TRUE(g.lib.core().list_nibbet_page_snapshot(scope, {.limit = 1}));
    Strings next = trace_statements(g.lib.core(), [&] {
      ASSERT_TRUE(g.lib.core().list_nibbet_page_snapshot(scope, {.offset = 1, .limit = 1}));
    });
    for (const std::string& sql : next) {
      EXPECT_EQ(sql.find(unread), std::string::npos) << sql;
    }
  }
  // Paged on, a walked scope's third page reads the next ones with it, and
  // those then read no match but their own items.
  for (const PageScope& scope : {PageScope{}, PageScope{.sort_mode = "name"}}) {
    for (std::uint64_t offset : {0, 2, 4}) {
      ASSERT_TRUE(g.lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = 2}));
    }
    const Strings defined = testing::defined_ids(g.lib, scope);
    ASSERT_GT(defined.size(), 6u);
    Strings next = trace_statements(g.lib.core(), [&] {
      auto page = g.lib.core().list_nibbet_page_snapshot(scope, {.offset = 6, .limit = 2});
      ASSERT_TRUE(page);
      EXPECT_EQ(ids_of(page->items), Strings(defined.begin() + 6, defined.end()));
      EXPECT_EQ(page->total, defined.size());
    });
    for (const std::string& sql : next) {
      EXPECT_EQ(sql.find("LIMIT"), std::string::npos) << sql;
    }
  }
}

TEST(LibraryPageQuery, SelectAllGuardsColourResultsByRevision) {
  Gallery g;
  NibbetFilter red;
  red.color = ColorFilter{"#FF0000", 0};
  auto ids = g.lib.core().list_nibbet_ids_at_revision({.filter = red}, std::string("0"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Strings{g.id["\u00c9clair au chocolat"]});
  const std::string changed = "invalid input: Color results changed. Refresh before selecting all.";
  for (const char* stale : {"1", "00", " 0"}) {
    auto r = g.lib.core().list_nibbet_ids_at_revision({.filter = red}, std::string(stale));
    ASSERT_FALSE(r) << stale;
    EXPECT_EQ(r.error().message(), changed);
  }
  EXPECT_TRUE(g.lib.core().list_nibbet_ids_at_revision({.filter = red}, std::nullopt));
  EXPECT_TRUE(g.lib.core().list_nibbet_ids_at_revision({}, std::string("9")));
  // The same ids in the same order as the pages.
  for (const std::optional<std::string>& sort :
       {std::optional<std::string>{}, {"name"}, {"largest"}}) {
    auto all = g.lib.core().list_nibbet_ids_at_revision({.sort_mode = sort}, {});
    auto page = g.lib.core().list_nibbet_page_snapshot({.sort_mode = sort}, {.limit = kAll});
    ASSERT_TRUE(all && page);
    EXPECT_EQ(*all, ids_of(page->items));
  }
}

// Without the library's metadata row every read that needs its revisions
// fails with the same database error, and nothing is read without them.
TEST(LibraryPageQuery, ReadsWithoutTheRevisionRowFail) {
  Gallery g;
  g.lib.exec("DELETE FROM vault_metadata");
  NibbetFilter red;
  red.color = ColorFilter{"#FF0000", 0};
  const NibbetCore& core = g.lib.core();
  auto error_of = [](const auto& r) { return r ? std::string() : r.error().message(); };
  struct Case {
    const char* what;
    std::function<std::string()> read;  // its error text
  };
  const Case cases[] = {
      {"page", [&] { return error_of(core.list_nibbet_page_snapshot({}, {})); }},
      {"colour page",
       [&] { return error_of(core.list_nibbet_page_snapshot({.filter = red}, {})); }},
      {"ids against a palette revision",
       [&] { return error_of(core.list_nibbet_ids_at_revision({.filter = red}, "0")); }},
      {"library revision", [&] { return error_of(core.library_revision()); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(), "database error: Query returned no rows") << c.what;
  }
  // Only a colour filter with an expected revision reads it for the ids.
  EXPECT_TRUE(core.list_nibbet_ids_at_revision({.filter = red}, std::nullopt));
}

TEST(LibraryPageQuery, EmptyFilterScopeIsTwoConditions) {
  auto scope = nibbets::build_filtered_scope({.include_descendants = true});
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->condition, "nibbets.deleted_at IS NULL AND frames.deleted_at IS NULL");
  EXPECT_TRUE(scope->values.empty());
  EXPECT_EQ(*nibbets::filtered_order(std::nullopt, false),
            "nibbets.captured_at DESC, nibbets.id DESC");

  NibbetFilter f;
  f.tags = {"  Red ", ""};
  f.source_domain = "HTTPS://WWW.www.Example.com///";
  f.color = ColorFilter{"#FFFFFF", 80};
  scope = nibbets::build_filtered_scope({.filter = f});
  ASSERT_TRUE(scope);
  ASSERT_EQ(scope->values.size(), 10u);
  EXPECT_EQ(std::get<std::int64_t>(scope->values[0]), 1);
  EXPECT_DOUBLE_EQ(std::get<double>(scope->values[7]), 0.08 * 0.08);
  EXPECT_EQ(std::get<std::string>(scope->values[8]), "red");
  EXPECT_EQ(std::get<std::string>(scope->values[9]), "%example.com%");

  std::vector<std::string> conditions;
  std::vector<nibbets::SqlValue> values;
  nibbets::push_contains_filter(conditions, values, "nibbets.note", std::string("  "));
  nibbets::push_contains_filter(conditions, values, "nibbets.note", std::nullopt);
  EXPECT_TRUE(conditions.empty());
  nibbets::push_contains_filter(conditions, values, "nibbets.note", std::string(" AB "));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(std::get<std::string>(values[0]), "ab");
}

TEST(LibraryPageQuery, PlainLists) {
  Gallery g;
  auto titles = [&](const Result<std::vector<Nibbet>>& r) {
    EXPECT_TRUE(r);
    Strings out;
    for (const auto& n : *r) out.push_back(*n.title);
    return out;
  };
  EXPECT_EQ(titles(g.lib.core().list_nibbets(g.travel)), Strings{"\u00c9clair au chocolat"});
  EXPECT_EQ(g.lib.core().list_nibbets(g.hidden).error().message(), "Frame was not found");
  Strings all = titles(g.lib.core().list_all_nibbets());
  EXPECT_EQ(all.size(), kActive.size());
  EXPECT_EQ(all.front(), "tall no width");  // the last captured comes first
  EXPECT_EQ(titles(g.lib.core().list_trashed_nibbets()), Strings{"gone"});
}

// Size ranges read through the kept size keys: every window of every order
// in every view is the defined one. The sizes come from assets, from items
// without an asset, or are missing; each size is held twice, so the size
// order falls back on the id. Ranges narrow enough for the keys to lead
// (their first pages walked, later ones sorted), one too wide to lead, with
// and without a lower bound that leaves the items without a size out.
TEST(LibraryPageQuery, SizeRangePagesMatchDefinedForm) {
  Library lib;
  const std::string shelf = lib.frame("Shelf");
  const std::string box = lib.frame("Box", shelf);
  const std::string gone = lib.frame("Gone");
  const Strings frames{lib.inbox(), shelf, box, gone};
  const Strings words{"fig", "Apple", "apple", "\u00e9t\u00e9", "kiwi", "Zest", "lime"};
  Strings items;
  for (int i = 0; i < 120; ++i) {
    ItemSpec s;
    s.frame_id = frames[i % frames.size()];
    s.title = words[i % words.size()];
    s.file_size = i % 10 == 3 ? std::nullopt : std::optional<std::int64_t>((i * 37) % 60 * 10 + 10);
    s.legacy = i % 9 == 4;
    if (i % 13 == 6 && !s.legacy) {
      s.share_asset_of = items[i - 5];  // another frame's item
      s.frame_id = frames[(i + 1) % frames.size()];
    }
    items.push_back(lib.add(s).id);
  }
  Strings trashed;
  for (std::size_t i = 2; i < items.size(); i += 11) trashed.push_back(items[i]);
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trashed, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 10));

  struct Range {
    const char* what;
    std::optional<std::int64_t> min, max;
  };
  const Range ranges[] = {
      {"narrow", 200, 260},
      {"a fifth", 100, 220},
      {"one size, both bounds on it", 300, 300},
      {"above every size", 605, 700},
      {"bounds crossed", 300, 200},
      {"from 1", 1, 50},
      {"from 0, with the items without a size kept as 0", 0, 50},
      {"no lower bound", std::nullopt, 50},
      {"no upper bound", 560, std::nullopt},
      {"too wide to lead", 10, 400},
  };
  struct View {
    std::optional<std::string> frame;
    bool descendants = false;
    bool trashed = false;
  };
  const View views[] = {{}, {shelf}, {shelf, true}, {{}, false, true}, {shelf, true, true}};
  for (const Range& range : ranges) {
    NibbetFilter filter;
    filter.min_file_size = range.min;
    filter.max_file_size = range.max;
    for (const View& view : views) {
      for (const auto& sort :
           {std::optional<std::string>{}, std::optional<std::string>("oldest"),
            std::optional<std::string>("name"), std::optional<std::string>("largest")}) {
        const PageScope scope{.frame_id = view.frame,
                              .include_descendants = view.descendants,
                              .trashed = view.trashed,
                              .filter = filter,
                              .sort_mode = sort};
        const std::string what = fmt::format("{} in frame {} ({}, trashed {}) by {}", range.what,
                                             view.frame.value_or("-"), view.descendants,
                                             view.trashed, sort.value_or("newest"));
        const Strings expected = testing::defined_ids(lib, scope);
        auto all = lib.core().list_nibbet_ids_at_revision(scope, {});
        ASSERT_TRUE(all) << all.error().message();
        ASSERT_EQ(*all, expected) << what;
        for (std::uint64_t limit : {1u, 2u, 5u}) {
          Strings paged;
          for (std::uint64_t offset = 0; offset <= expected.size() + limit; offset += limit) {
            auto page =
                lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = limit});
            ASSERT_TRUE(page) << page.error().message();
            ASSERT_EQ(page->total, expected.size()) << what << " at " << offset;
            for (const Nibbet& n : page->items) paged.push_back(n.id);
          }
          ASSERT_EQ(paged, expected) << what << " in pages of " << limit;
        }
      }
    }
  }
}

// The plans SQLite takes for the statements of a page query that read the
// page in the name order, each followed by its statement.
Strings name_order_plans(const NibbetCore& core, const Strings& statements) {
  Strings plans;
  auto conn = core.conn();
  for (const std::string& sql : statements) {
    if (!sql.starts_with("SELECT ") || sql.find("ORDER BY k.name") == std::string::npos) continue;
    auto stmt = (*conn)->prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(stmt) << stmt.error().message();
    std::string plan;
    while (stmt && *stmt->step()) plan += *stmt->text_at(3) + "; ";
    plans.push_back(plan + " SQL: " + sql);
  }
  return plans;
}

// A page of a narrow size or date range in the name order, in every view:
// the first page of the view walks the name index testing the range; past
// where that walk pays (the last match) the range is sought in its own
// index and its matches sorted, never the view's whole name index walked
// for them.
TEST(LibraryPageQuery, RangePagesPastTheWalkSortTheRange) {
  Library lib;
  const std::string shelf = lib.frame("Shelf");
  const std::string box = lib.frame("Box", shelf);
  const Strings frames{lib.inbox(), shelf, box, shelf};
  Strings trash;
  for (int i = 0; i < 240; ++i) {
    ItemSpec s;
    s.frame_id = frames[i % frames.size()];
    s.title = fmt::format("n{:03}", (i * 53) % 240);
    s.file_size = i % 6 == 1 || i % 10 == 4 ? 4000 + i : 1000 + i;  // a fifth in the range
    if (i % 5 == 2) s.captured_at = fmt::format("2020-06-01T00:{:02}:{:02}Z", i / 60, i % 60);
    const Nibbet n = lib.add(s);
    if (i % 4 == 1) trash.push_back(n.id);
  }
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 10));
  NibbetFilter sized, dated;
  sized.min_file_size = 4000;
  sized.max_file_size = 4300;
  dated.captured_after = "2020-01-01T00:00:00Z";
  dated.captured_before = "2020-12-31T00:00:00Z";
  struct View {
    const char* what;
    std::optional<std::string> frame;
    bool descendants = false;
    bool trashed = false;
  };
  const View views[] = {{"all"},
                        {"a frame", shelf},
                        {"a frame and its subframes", shelf, true},
                        {"the trash", {}, false, true}};
  for (const auto& [range, filter] : {std::pair{"size", sized}, std::pair{"date", dated}}) {
    for (const View& view : views) {
      const PageScope scope{.frame_id = view.frame,
                            .include_descendants = view.descendants,
                            .trashed = view.trashed,
                            .filter = filter,
                            .sort_mode = "name"};
      const Strings expected = testing::defined_ids(lib, scope);
      ASSERT_GE(expected.size(), 4u) << range << " " << view.what;
      for (const bool deep : {false, true}) {
        const std::uint64_t offset = deep ? expected.size() - 1 : 0;
        Strings ids;
        const Strings statements = trace_statements(lib.core(), [&] {
          auto page = lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = 1});
          ASSERT_TRUE(page) << page.error().message();
          EXPECT_EQ(page->total, expected.size()) << range << " " << view.what;
          for (const Nibbet& n : page->items) ids.push_back(n.id);
        });
        const std::string where = fmt::format("{} range, {} at {}", range, view.what, offset);
        EXPECT_EQ(ids, Strings{expected[offset]}) << where;
        const Strings plans = name_order_plans(lib.core(), statements);
        ASSERT_EQ(plans.size(), 1u) << where;
        const bool sorted = plans[0].find("TEMP B-TREE FOR ORDER BY") != std::string::npos;
        if (deep) {
          EXPECT_TRUE(sorted) << where << ": " << plans[0];
          EXPECT_EQ(plans[0].find("nibbet_sort_keys_by_name"), std::string::npos)
              << where << ": " << plans[0];
        } else if (!view.frame) {
          EXPECT_FALSE(sorted) << where << ": " << plans[0];
        }
      }
    }
  }
}

// Pages in date order under the facets the item's kept keys carry, read
// from the keys' date indexes: the view's, one frame's, a few frames'
// merged, or those of a tree with many frames walked or found and sorted,
// whichever is shorter. The large tree holds most items (and, under some
// filters, matches in more frames than are merged), so its pages near the
// start walk and the later ones sort; dates tie in runs (the id breaks
// them), formats differ in case, measures and sources are missing or
// blank, items are trashed and so is a subframe.
TEST(LibraryPageQuery, DatePagesUnderFacetsMatchTheDefinedForm) {
  Library lib;
  const std::string big = lib.frame("Big");
  const std::string sub = lib.frame("Sub", big);
  const std::string gone = lib.frame("Gone", sub);
  const std::string small = lib.frame("Small");
  const Strings homes{big, sub, sub, big, gone, small, lib.inbox(), big, sub};
  const char* mimes[] = {"image/jpeg", "IMAGE/JPEG", "image/png", "image/gif"};
  const std::optional<std::string> sources[] = {std::nullopt, "  ", "https://example.com/a"};
  Strings trash;
  for (int i = 0; i < 140; ++i) {
    ItemSpec s;
    s.frame_id = homes[i % homes.size()];
    s.mime_type = mimes[i % 4];
    s.width = i % 11 == 0 ? std::nullopt : std::optional<std::int64_t>(90 + i % 3 * 10);
    s.height = 100;
    s.source_url = sources[i % 3];
    if (i % 7 == 2) s.page_url = "https://example.com/page";
    s.captured_at = fmt::format("2025-02-01T00:00:{:02}Z", i / 6);
    s.legacy = i % 13 == 0;
    std::string id = lib.add(s).id;
    if (i % 9 == 4) trash.push_back(id);
  }
  for (int i = 0; i < 40; ++i) {
    lib.add({.frame_id = lib.frame(fmt::format("Leaf {}", i), i % 2 == 0 ? big : sub),
             .mime_type = "image/jpeg",
             .width = 90,
             .captured_at = fmt::format("2025-02-01T00:00:{:02}Z", i % 23)});
  }
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 10));

  std::vector<NibbetFilter> filters(6);
  filters[0].mime_types = {"image/jpeg"};
  filters[1].orientation = "portrait";
  filters[2].source_kind = "local";
  filters[3].source_kind = "source";
  filters[4].mime_types = {"image/jpeg", "image/png"};
  filters[4].orientation = "landscape";
  filters[4].source_kind = "local";
  filters[5].orientation = "square";
  filters[5].source_kind = "source";
  for (const NibbetFilter& filter : filters) {
    for (const auto& sort : {std::optional<std::string>{}, std::optional<std::string>("oldest")}) {
      for (bool trashed : {false, true}) {
        for (const auto& frame :
             {std::optional<std::string>{}, std::optional(big), std::optional(small)}) {
          for (bool descendants : {false, true}) {
            if (!frame && descendants) continue;
            const PageScope scope{
                .frame_id = frame,
                .include_descendants = descendants,
                .trashed = trashed,
                .filter = filter,
                .sort_mode = trashed && !sort ? std::optional<std::string>("newest") : sort};
            const Strings expected = testing::defined_ids(lib, scope);
            const std::string what = fmt::format("{} sort {} trashed {} frame {} descendants {}",
                                                 json::dump(to_json(filter)), sort.value_or("-"),
                                                 trashed, frame.value_or("-"), descendants);
            Strings paged;
            for (std::uint64_t offset = 0; offset <= expected.size(); offset += 5) {
              auto page =
                  lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = 5});
              ASSERT_TRUE(page) << page.error().message();
              ASSERT_EQ(page->total, expected.size()) << what;
              for (const auto& n : page->items) paged.push_back(n.id);
            }
            ASSERT_EQ(paged, expected) << what;
            auto ids = lib.core().list_nibbet_ids_at_revision(scope, {});
            ASSERT_TRUE(ids) << ids.error().message();
            ASSERT_EQ(*ids, expected) << what;
          }
        }
      }
    }
  }
}

// A small frame tree beside a large view, its matches in two frames: the
// pages past the first (where walking the view would pass many entries for
// each match) and every id merge the two frames' date orders, ties on the
// date across the frames included; each page equals the defined form's.
TEST(LibraryPageQuery, FrameTreeDatePagesMergeTheFramesOrders) {
  Library lib;
  const std::string big = lib.frame("Big");
  const std::string sub = lib.frame("Sub", big);
  lib.frame("Empty", big);
  for (int i = 0; i < 300; ++i) {
    lib.add({.frame_id = i % 2 == 0 ? big : sub,
             .mime_type = i % 5 == 0 ? "image/png" : "image/jpeg",
             .captured_at = fmt::format("2025-03-01T00:{:02}:{:02}Z", i / 3 / 60, i / 3 % 60)});
  }
  // The rest of the view, written as plain rows.
  lib.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) INSERT "
      "INTO nibbets (id, frame_id, title, original_path, thumbnail_path, mime_type, file_size, "
      "captured_at, created_at, updated_at) SELECT 'plain-' || i, '{}', 'Plain', 'o', 't', "
      "'image/jpeg', 10, printf('2025-03-01T00:%02d:%02dZ', i / 60 % 60, i % 60), 'x', 'x' FROM "
      "n",
      lib.inbox()));
  bool merged = false;
  for (const char* sort : {"newest", "oldest"}) {
    const PageScope scope{.frame_id = big,
                          .include_descendants = true,
                          .filter = {.mime_types = {"image/jpeg"}},
                          .sort_mode = sort};
    const Strings expected = testing::defined_ids(lib, scope);
    ASSERT_EQ(expected.size(), 240u);
    Strings paged;
    for (std::uint64_t offset = 0; offset < expected.size(); offset += 10) {
      Strings statements = trace_statements(lib.core(), [&] {
        auto page = lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = 10});
        ASSERT_TRUE(page) << page.error().message();
        ASSERT_EQ(page->total, expected.size());
        for (const auto& n : page->items) paged.push_back(n.id);
      });
      for (const std::string& sql : statements) {
        merged = merged || sql.find("UNION ALL") != std::string::npos;
      }
    }
    ASSERT_EQ(paged, expected) << sort;
    auto ids = lib.core().list_nibbet_ids_at_revision(scope, {});
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_EQ(*ids, expected) << sort;
  }
  // Otherwise the case above tells nothing of the merge.
  EXPECT_TRUE(merged);
}

// A random library where every filter and view of the run form must give
// exactly the ids of the defined form, page by page.
TEST(LibraryPageQuery, RunFormMatchesDefinedForm) {
  Library lib;
  std::mt19937 rng(7);
  auto pick = [&](auto const& v) { return v[rng() % v.size()]; };
  Strings frames{lib.inbox()};
  for (int i = 0; i < 8; ++i) {
    frames.push_back(lib.frame("F\u00d6" + std::to_string(i),
                               i == 0 ? std::nullopt : std::optional(pick(frames))));
  }
  const Strings words{"Cat", "dog", "\u00c9t\u00e9", "sun", "SEA", "\u00df", "x\x1fy"};
  const Strings mimes{"image/png", "image/jpeg", "IMAGE/PNG", ""};
  Strings item_ids;
  std::map<std::string, std::string> asset_of;         // item -> the item that made its asset
  std::set<std::pair<std::string, std::string>> held;  // (asset, frame)
  for (int i = 0; i < 160; ++i) {
    ItemSpec s;
    s.frame_id = pick(frames);
    s.title = pick(words) + " " + pick(words);
    if (rng() % 3 == 0) s.note = pick(words);
    if (rng() % 4 == 0) s.source_url = "https://www." + pick(words) + ".com/";
    if (rng() % 5 == 0) s.creator_name = pick(words);
    std::string mime = pick(mimes);
    s.mime_type = mime.empty() ? std::nullopt : std::optional(mime);
    s.width = rng() % 6 == 0 ? std::nullopt : std::optional<std::int64_t>(rng() % 300);
    s.height = rng() % 6 == 0 ? std::nullopt : std::optional<std::int64_t>(rng() % 300);
    s.file_size = rng() % 6 == 0 ? std::nullopt : std::optional<std::int64_t>(rng() % 900);
    if (rng() % 10 == 0) s.captured_at = "2025-01-01T00:00:50+00:00";
    for (int t = 0; t < 3; ++t) {
      if (rng() % 2) s.tags.push_back(pick(words));
    }
    s.legacy = rng() % 15 == 0;
    if (!s.legacy && rng() % 5 != 0) {
      for (int c = 0, n = 1 + rng() % 6; c < n; ++c) {
        s.palette.push_back({static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                             static_cast<std::uint8_t>(rng()), (1 + rng() % 100) / 100.0});
      }
      s.palette_status = rng() % 6 == 0 ? "pending" : "ready";
      if (rng() % 10 == 0) s.palette_sha = "stale";
    }
    if (!item_ids.empty() && rng() % 12 == 0) s.share_asset_of = pick(item_ids);
    if (s.share_asset_of && (s.legacy || asset_of[*s.share_asset_of].empty() ||
                             held.contains({asset_of[*s.share_asset_of], s.frame_id}))) {
      s.share_asset_of.reset();
    }
    std::string id = lib.add(s).id;
    item_ids.push_back(id);
    if (!s.legacy) {
      asset_of[id] = s.share_asset_of ? asset_of[*s.share_asset_of] : id;
      held.insert({asset_of[id], s.frame_id});
    }
  }
  // A frame whose name holds a text many titles hold, with items in a
  // narrow date range beside it.
  const std::string catalogue = lib.frame("Catalogue");
  for (const char* at : {"2025-01-01T00:00:12+00:00", "2025-01-01T00:00:20+00:00"}) {
    item_ids.push_back(lib.add({.frame_id = catalogue, .title = "plain", .captured_at = at}).id);
  }
  std::vector<std::string_view> trash;
  for (int i = 0; i < 20; ++i) trash.push_back(item_ids[rng() % item_ids.size()]);
  Strings to_trash(trash.begin(), trash.end());
  std::sort(to_trash.begin(), to_trash.end());
  to_trash.erase(std::unique(to_trash.begin(), to_trash.end()), to_trash.end());
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(to_trash, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(frames[3], 10));

  auto f = [](auto set) {
    NibbetFilter filter;
    set(filter);
    return filter;
  };
  std::vector<NibbetFilter> filters = {
      {},
      f([](auto& x) { x.query = "cat"; }),
      f([](auto& x) { x.query = "\u00e9T\u00c9"; }),
      f([](auto& x) { x.query = "f\u00f6"; }),  // frame names
      f([](auto& x) { x.query = "x\x1fy"; }),
      f([](auto& x) { x.query = "t\x1f"; }),                 // spans the title and the next field
      f([](auto& x) { x.query = "ss"; }),                    // ß lower-cases to itself, not "ss"
      f([](auto& x) { x.query = " \u00e9t\u00e9 SUN  "; }),  // across two words of a title
      f([](auto& x) { x.query = "www.cat.com"; }),
      f([](auto& x) {
        x.tags = {"cat", "SEA"};
      }),
      f([](auto& x) { x.tags = {"\u00c9T\u00c9"}; }),
      f([](auto& x) { x.mime_types = {"image/png"}; }),
      f([](auto& x) {
        x.mime_types = {"image/jpeg"};
        x.orientation = "landscape";
      }),
      f([](auto& x) {
        x.color = ColorFilter{"#3366CC", 80};
      }),
      f([](auto& x) {
        x.color = ColorFilter{"#808080", 200};
        x.query = "dog";
      }),
      f([](auto& x) {
        x.color = ColorFilter{"#000000", 0};
      }),
      f([](auto& x) {
        x.color = ColorFilter{"#E66B54", 80};
        x.tags = {"sun"};
      }),
      f([](auto& x) {
        x.color = ColorFilter{"#FFFFFF", 200};
        x.mime_types = {"image/png"};
      }),
      f([](auto& x) {
        x.color = ColorFilter{"#00FF00", 150};
        x.source_kind = "local";
        x.min_width = 50;
      }),
      f([](auto& x) {
        x.tags = {"dog", "sun"};
        x.query = "cat";
      }),
      f([](auto& x) {
        x.tags = {" ", "Cat", "dog", "CAT"};
      }),
      f([](auto& x) {
        x.tags = {"\u00df"};
        x.orientation = "portrait";
      }),
      f([](auto& x) {
        x.source_kind = "source";
        x.has_notes = false;
      }),
      f([](auto& x) { x.source_kind = "local"; }),
      f([](auto& x) {
        x.source_kind = "source";
        x.mime_types = {"IMAGE/PNG"};
        x.orientation = "landscape";
      }),
      f([](auto& x) { x.source_domain = "SUN.com/"; }),
      f([](auto& x) {
        x.min_width = 100;
        x.max_height = 200;
        x.min_file_size = 10;
      }),
      f([](auto& x) { x.orientation = "square"; }),
      f([](auto& x) {
        x.mime_types = {" IMAGE/PNG", "", "image/jpeg"};
        x.orientation = "portrait";
      }),
      f([](auto& x) {
        x.mime_types = {"image/jpeg"};
        x.max_width = 150;
      }),
      f([](auto& x) {
        x.creator_contains = "\u00c9";
        x.title_contains = "a";
      }),
      // Size ranges narrow enough for the kept sizes to lead, one of them
      // holding the items without a size (kept as 0).
      f([](auto& x) { x.min_file_size = 850; }),
      f([](auto& x) {
        x.min_file_size = 0;
        x.max_file_size = 40;
      }),
      f([](auto& x) {
        x.tags = {"sun"};
        x.min_file_size = 500;
        x.max_file_size = 700;
      }),
      // A text beside a date range: a narrow range leads and the text is
      // tested on each row (matching frame names too); beside a wide one
      // the text's set leads.
      f([](auto& x) {
        x.query = "cat";
        x.captured_after = "2025-01-01T00:00:10+00:00";
        x.captured_before = "2025-01-01T00:00:30+00:00";
      }),
      f([](auto& x) {
        x.query = "\u00e9t\u00e9";
        x.captured_before = "2025-01-01T00:02:00+00:00";
      }),
      // Counted by the kept groups of one tag, and by the size keys (less
      // the items of the frame in the trash; those without a size stay out).
      f([](auto& x) { x.tags = {"sun"}; }),
      f([](auto& x) {
        x.min_file_size = 1;
        x.max_file_size = 200;
      }),
      // Date ranges, which the date index answers alone.
      f([](auto& x) { x.captured_before = "2025-01-01T00:00:50+00:00"; }),
      f([](auto& x) {
        x.captured_after = "2025-01-01T00:00:50+00:00";
        x.min_file_size = 300;
        x.max_file_size = 400;
      }),
      // Both bounds beside facets the kept keys carry, read from the keys
      // in the kept orders.
      f([](auto& x) {
        x.captured_after = "2025-01-01T00:00:20+00:00";
        x.captured_before = "2025-01-01T00:00:50+00:00";
        x.mime_types = {"image/png"};
        x.source_kind = "local";
      }),
  };
  const std::vector<std::optional<std::string>> sorts = {std::nullopt, "oldest", "name", "largest"};
  int checked = 0;
  for (const NibbetFilter& filter : filters) {
    for (bool trashed : {false, true}) {
      for (const auto& frame : {std::optional<std::string>{}, std::optional(frames[1])}) {
        for (bool descendants : {false, true}) {
          for (const auto& sort : sorts) {
            Strings expected = defined_ids(lib, frame, descendants, trashed, filter, sort);
            const PageScope scope{.frame_id = frame,
                                  .include_descendants = descendants,
                                  .trashed = trashed,
                                  .filter = filter,
                                  .sort_mode = sort};
            auto ids = lib.core().list_nibbet_ids_at_revision(scope, {});
            ASSERT_TRUE(ids) << ids.error().message();
            ASSERT_EQ(*ids, expected) << json::dump(to_json(filter)) << " trashed " << trashed;
            if (sort && *sort != "name" && *sort != "oldest" && *sort != "largest") continue;
            Strings paged;
            for (std::uint64_t offset = 0; offset <= expected.size(); offset += 7) {
              auto page =
                  lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = 7});
              ASSERT_TRUE(page) << page.error().message();
              ASSERT_EQ(page->total, expected.size());
              for (const auto& n : page->items) paged.push_back(n.id);
            }
            ASSERT_EQ(paged, expected) << json::dump(to_json(filter));
            checked += !expected.empty();
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 150);
  // The trash's other orders: the oldest deleted first, and the newest.
  for (const NibbetFilter& filter : filters) {
    for (const auto& frame : {std::optional<std::string>{}, std::optional(frames[1])}) {
      for (const char* sort : {"deleted-oldest", "newest"}) {
        const PageScope scope{
            .frame_id = frame, .trashed = true, .filter = filter, .sort_mode = sort};
        const Strings expected = testing::defined_ids(lib, scope);
        auto ids = lib.core().list_nibbet_ids_at_revision(scope, {});
        ASSERT_TRUE(ids) << ids.error().message();
        ASSERT_EQ(*ids, expected) << json::dump(to_json(filter)) << " " << sort;
        Strings paged;
        for (std::uint64_t offset = 0; offset <= expected.size(); offset += 4) {
          auto page = lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = 4});
          ASSERT_TRUE(page) << page.error().message();
          ASSERT_EQ(page->total, expected.size());
          for (const auto& n : page->items) paged.push_back(n.id);
        }
        ASSERT_EQ(paged, expected) << json::dump(to_json(filter)) << " " << sort;
      }
    }
  }

  // The page query's own indexes are there, and the results do not need them.
  EXPECT_EQ(lib.count("SELECT count(*) FROM sqlite_master WHERE name IN "
                      "('idx_nibbets_active_date')"),
            1);
  lib.exec("DROP INDEX idx_nibbets_active_date");
  for (const NibbetFilter& filter : filters) {
    auto ids = lib.core().list_nibbet_ids_at_revision({.filter = filter}, {});
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, defined_ids(lib, {}, false, false, filter, {}));
  }
}

// A frame's pages in the kept orders under a format or orientation its
// items have few or none of, and a colour beside an orientation: a large
// frame (most of the library, where the view's keys are walked), a small
// one (whose keys are found and sorted) and a subtree holding both, each
// page equal to the defined form's window, and a count of none reading
// nothing.
TEST(LibraryPageQuery, FramePagesInKeptOrdersUnderRareFacets) {
  Library lib;
  const std::string big = lib.frame("Big");
  const std::string small = lib.frame("Small", big);
  const Strings mimes{"image/png", "image/jpeg", "image/png", "image/webp"};
  for (int i = 0; i < 150; ++i) {
    const bool in_small = i % 10 == 0;
    ItemSpec s;
    s.frame_id = in_small ? small : big;
    s.title = "t" + std::to_string((i * 37) % 50);  // names repeat: ties fall to the id
    // Only the big frame holds GIFs, few of them.
    s.mime_type = !in_small && i % 23 == 0 ? "image/gif" : mimes[i % mimes.size()];
    s.width = 50 + (i * 13) % 90;
    s.height = 50 + (i * 7) % 90;
    s.file_size = 100 + (i * 31) % 40;
    s.palette = {{static_cast<std::uint8_t>(170 + i % 3), 102, 80, 0.5}};
    lib.add(s);
  }
  for (int i = 0; i < 20; ++i) lib.add({.title = "elsewhere"});
  auto f = [](auto set) {
    NibbetFilter filter;
    set(filter);
    return filter;
  };
  const std::vector<NibbetFilter> filters = {
      {},
      f([](auto& x) { x.mime_types = {"image/gif"}; }),
      f([](auto& x) { x.mime_types = {"image/avif"}; }),
      f([](auto& x) {
        x.mime_types = {"image/webp"};
        x.orientation = "portrait";
      }),
      f([](auto& x) {
        x.color = ColorFilter{"#AA6650", 80};
        x.orientation = "landscape";
      }),
  };
  for (const NibbetFilter& filter : filters) {
    for (const auto& [frame, descendants] :
         {std::pair{big, false}, std::pair{small, false}, std::pair{big, true}}) {
      for (const char* sort : {"name", "largest", "newest"}) {
        const PageScope scope{.frame_id = frame,
                              .include_descendants = descendants,
                              .filter = filter,
                              .sort_mode = sort};
        const Strings expected = defined_ids(lib, frame, descendants, false, filter, sort);
        for (const auto& [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 5},
                                            {0, 200},
                                            {3, 4},
                                            {expected.size() / 2, 7},
                                            {expected.size(), 5}}) {
          auto page =
              lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = limit});
          ASSERT_TRUE(page) << page.error().message();
          EXPECT_EQ(page->total, expected.size()) << json::dump(to_json(filter)) << sort;
          const auto from = std::min<std::size_t>(offset, expected.size());
          const auto to = std::min<std::size_t>(offset + limit, expected.size());
          EXPECT_EQ(ids_of(page->items), Strings(expected.begin() + from, expected.begin() + to))
              << json::dump(to_json(filter)) << " " << sort << " descendants " << descendants
              << " offset " << offset;
        }
      }
    }
  }
}

// A text most items hold, counted from the index's hits and paged by
// walking an order with the text tested on each row: the count leaves out
// the trashed items and those of a frame in the trash, takes in the items
// of a frame whose name holds the text and an item a plain connection
// wrote (not yet indexed); two-character texts (which the index cannot
// answer), some holding LIKE's wildcards, are read the same. Every window
// equals the defined form's.
TEST(LibraryPageQuery, CommonTextCountsAndWalks) {
  Library lib;
  const std::string kept = lib.frame("Kept");
  const std::string gone = lib.frame("Gone");
  const std::string named = lib.frame("Harbour views");
  Strings ids;
  for (int i = 0; i < 400; ++i) {
    ItemSpec s;
    s.frame_id = i % 9 == 0 ? gone : i % 13 == 0 ? named : kept;
    // Most titles hold the text; the others only the items' frame name.
    s.title = i % 5 == 4 ? "plain 50%_off " + std::to_string(i)
                         : "harbour " + std::to_string((i * 7) % 40);
    if (i % 4 == 0) s.note = "n_" + std::to_string(i);
    s.file_size = 100 + (i * 17) % 60;
    ids.push_back(lib.add(s).id);
  }
  Strings trash;
  for (int i = 3; i < 400; i += 11) trash.push_back(ids[i]);
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 10));
  add_by_raw_writer(lib, kept, "Harbour by a raw writer", "x");
  ASSERT_GE(lib.count("SELECT count(*) FROM nibbet_search_stale"), 1);
  for (const char* query : {"harbour", "ar", "%_", "0%", "n_", "_1"}) {
    NibbetFilter filter;
    filter.query = query;
    for (const char* sort : {"newest", "oldest", "name", "largest"}) {
      const Strings expected = defined_ids(lib, {}, false, false, filter, sort);
      const PageScope scope{.filter = filter, .sort_mode = sort};
      for (const auto& [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 4},
                                          {0, 500},
                                          {5, 3},
                                          {expected.size() / 2, 6},
                                          {expected.size() - 1, 4},
                                          {expected.size(), 4}}) {
        auto page = lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = limit});
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(page->total, expected.size()) << query << " " << sort;
        const auto from = std::min<std::size_t>(offset, expected.size());
        const auto to = std::min<std::size_t>(offset + limit, expected.size());
        EXPECT_EQ(ids_of(page->items), Strings(expected.begin() + from, expected.begin() + to))
            << query << " " << sort << " offset " << offset;
      }
    }
  }
}

// A rare text is read from its few candidates, listed once: its hits in the
// index, the items another writer left out of it, and the items of frames
// whose name holds it. Every page (in every order, alone and beside date
// ranges wide and narrow, in the library, a frame and the trash) and every
// id must be the defined form's, a common text beside them taking its own
// ways.
TEST(LibraryPageQuery, RareTextPagesReadTheListedCandidates) {
  Library lib;
  const std::string kept = lib.frame("Kept");
  const std::string gone = lib.frame("Gone");
  const std::string named = lib.frame("Lighthouse keepers");
  Strings ids;
  for (int i = 0; i < 320; ++i) {
    ItemSpec s;
    s.frame_id = i % 9 == 0 ? gone : i % 29 == 0 ? named : kept;
    s.title = fmt::format("harbour {}", (i * 7) % 40);
    // A few hold the rare word, in a title (in several cases) or a note.
    if (i % 23 == 0)
      s.title = fmt::format("{} {}", i % 2 == 0 ? "Lighthouse" : "lighthouse", i % 3);
    if (i % 31 == 5) s.note = "by the LIGHTHOUSE";
    s.file_size = 100 + (i * 17) % 60;
    s.captured_at = fmt::format("20{:02}-06-01T00:00:00Z", 10 + (i * 13) % 12);
    ids.push_back(lib.add(s).id);
  }
  Strings trash;
  for (int i = 0; i < 320; i += 46) trash.push_back(ids[static_cast<std::size_t>(i)]);
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 10));
  add_by_raw_writer(lib, kept, "A lighthouse by a raw writer", "2015-06-01T00:00:00Z");
  ASSERT_GE(lib.count("SELECT count(*) FROM nibbet_search_stale"), 1);
  struct Case {
    const char* what;
    const char* query;
    std::optional<std::string> after, before;
  };
  const Case cases[] = {
      {"rare", "lighthouse", {}, {}},
      {"rare inside a word", "ghthou", {}, {}},
      {"rare, wide range", "lighthouse", "2010-01-01T00:00:00Z", "2021-12-31T23:59:59Z"},
      {"rare, narrow range", "lighthouse", "2015-01-01T00:00:00Z", "2015-12-31T23:59:59Z"},
      {"common, narrow range", "harbour", "2015-01-01T00:00:00Z", "2015-12-31T23:59:59Z"},
      {"common, wide range", "harbour", "2010-01-01T00:00:00Z", "2021-12-31T23:59:59Z"},
      {"no match", "lighthouses", {}, {}},
  };
  struct View {
    std::optional<std::string> frame;
    bool trashed;
  };
  for (const Case& c : cases) {
    NibbetFilter filter;
    filter.query = c.query;
    filter.captured_after = c.after;
    filter.captured_before = c.before;
    for (const View& view : {View{{}, false}, View{kept, false}, View{{}, true}}) {
      for (const char* sort : {"newest", "oldest", "name", "largest"}) {
        const PageScope scope{
            .frame_id = view.frame, .trashed = view.trashed, .filter = filter, .sort_mode = sort};
        const Strings expected = defined_ids(lib, view.frame, false, view.trashed, filter, sort);
        const std::string where = fmt::format("{} {} frame {} trashed {}", c.what, sort,
                                              view.frame.has_value(), view.trashed);
        for (const auto& [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 3},
                                            {0, 500},
                                            {2, 3},
                                            {expected.size() / 2, 2},
                                            {expected.size(), 4}}) {
          auto page =
              lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = limit});
          ASSERT_TRUE(page) << page.error().message();
          EXPECT_EQ(page->total, expected.size()) << where;
          const auto from = std::min<std::size_t>(offset, expected.size());
          const auto to = std::min<std::size_t>(offset + limit, expected.size());
          EXPECT_EQ(ids_of(page->items), Strings(expected.begin() + from, expected.begin() + to))
              << where << " offset " << offset;
        }
        auto all = lib.core().list_nibbet_ids_at_revision(scope, {});
        ASSERT_TRUE(all) << all.error().message();
        EXPECT_EQ(*all, expected) << where;
      }
    }
  }
}

// Every id of one tag in the orders the kept keys do not give (the dates,
// the trash's own) is read from the tag's entries: in every view, with
// ties in the dates and in the trash times, items of a trashed frame left
// out, and the defined form's order in each. A tag whose name two tags
// share is found as the run form finds it.
TEST(LibraryPageQuery, OneTagSelectAllReadsTheTagsEntries) {
  Library lib;
  const std::string travel = lib.frame("Travel");
  const std::string beach = lib.frame("Beach", travel);
  const std::string gone = lib.frame("Gone", travel);
  const std::string frames[] = {travel, beach, gone, lib.inbox()};
  Strings trash_early, trash_late;
  for (int i = 0; i < 90; ++i) {
    ItemSpec s;
    s.frame_id = frames[i % 4];
    s.title = fmt::format("t{:02}", (i * 7) % 31);
    if (i % 9 == 0) s.captured_at = "2025-01-01T00:00:30+00:00";
    if (i % 3 != 0) s.tags.push_back("Sun");
    if (i % 5 == 0) s.tags.push_back(i % 10 == 0 ? "Twin" : "TWIN");
    const Nibbet n = lib.add(s);
    if (i % 7 == 0) (i % 2 == 0 ? trash_early : trash_late).push_back(n.id);
  }
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash_early, 10));
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash_late, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 10));
  for (const char* tag : {"sun", "twin"}) {
    NibbetFilter filter;
    filter.tags = {tag};
    std::vector<PageScope> scopes;
    for (const auto& frame : {std::optional<std::string>{}, std::optional(travel)}) {
      for (bool descendants : {false, true}) {
        for (bool trashed : {false, true}) {
          for (const auto& sort :
               {std::optional<std::string>{}, std::optional<std::string>("oldest"),
                std::optional<std::string>("newest")}) {
            scopes.push_back({.frame_id = frame,
                              .include_descendants = descendants,
                              .trashed = trashed,
                              .filter = filter,
                              .sort_mode = sort});
          }
        }
      }
    }
    scopes.push_back({.trashed = true, .filter = filter, .sort_mode = "deleted-oldest"});
    for (const PageScope& scope : scopes) {
      const Strings expected = testing::defined_ids(lib, scope);
      Strings ids;
      const Strings statements = traced_ids(lib.core(), scope, ids);
      const std::string where =
          fmt::format("{} {} frame {} trashed {}", tag, scope.sort_mode.value_or("-"),
                      scope.frame_id.has_value(), scope.trashed);
      EXPECT_EQ(ids, expected) << where;
      const bool entries = std::any_of(statements.begin(), statements.end(), [](const auto& sql) {
        return sql.find("FROM nibbet_tag_order o") != std::string::npos;
      });
      // "Twin" and "TWIN" are two tags of one name: their items are found
      // through the tag rows.
      EXPECT_EQ(entries, std::string(tag) == "sun") << where;
    }
  }
}

// A common tag in one frame, in the name and size orders, walks that
// frame's own keys in the order, the tag probed on each, rather than the
// whole view's keys or every item of the tag across the library; the pages
// and every id stay the defined ones, through the trash and ties.
TEST(LibraryPageQuery, OneFrameTagWalksTheFramesKeys) {
  Library lib;
  const std::string small = lib.frame("Small");
  const std::string large = lib.frame("Large");
  Strings trash;
  for (int i = 0; i < 160; ++i) {
    ItemSpec s;
    s.frame_id = i % 8 == 0 ? small : large;
    s.title = fmt::format("t{:02}", (i * 7) % 11);
    s.file_size = 1000 + (i * 37) % 5 * 100;
    if (i % 5 != 0) s.tags.push_back("sun");
    const Nibbet n = lib.add(s);
    if (i % 16 == 8) trash.push_back(n.id);
  }
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 10));
  for (bool trashed : {false, true}) {
    for (const auto& [sort, index] :
         {std::pair{"name", "k INDEXED BY nibbet_sort_keys_by_frame "},
          std::pair{"largest", "k INDEXED BY nibbet_sort_keys_by_frame_size "}}) {
      PageScope scope{.frame_id = small, .trashed = trashed, .sort_mode = sort};
      scope.filter.tags = {"Sun"};
      const Strings expected = testing::defined_ids(lib, scope);
      const std::string where = fmt::format("{} trashed {}", sort, trashed);
      Strings ids;
      const Strings statements = traced_ids(lib.core(), scope, ids);
      EXPECT_EQ(ids, expected) << where;
      EXPECT_TRUE(std::any_of(statements.begin(), statements.end(), [&](const std::string& s) {
        return s.find(index) != std::string::npos;
      })) << where;
      Strings paged;
      for (std::uint64_t offset = 0; offset <= expected.size(); offset += 3) {
        auto page = lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = 3});
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(page->total, expected.size()) << where;
        for (const auto& n : page->items) paged.push_back(n.id);
      }
      EXPECT_EQ(paged, expected) << where;
    }
  }
}

// A filter of several tags is read from the tag orders: the entries of the
// tags merged in date order, or those of the tag with the fewest probed
// for the others on the same key (joined for a tag alone of its name,
// tested for tags sharing one), and sorted on the items' keys in the other
// orders where the scope holds few of the tags' items (the trash, a frame). Every view and order,
// through trashed items, a trashed frame, runs of tied dates and items holding one of the tags
// only, must give the defined pages and ids; a value no tag has matches nothing, and a name that no
// one tag holds alone is read as the run form reads it.
TEST(LibraryPageQuery, SeveralTagsReadTheTagsEntries) {
  Library lib;
  const std::string travel = lib.frame("Travel");
  const std::string beach = lib.frame("Beach", travel);
  const std::string gone = lib.frame("Gone", travel);
  const std::string frames[] = {travel, beach, gone, lib.inbox(), lib.inbox()};
  Strings trash;
  for (int i = 0; i < 120; ++i) {
    ItemSpec s;
    s.frame_id = frames[i % 5];
    s.title = fmt::format("t{:02}", (i * 7) % 23);
    s.file_size = 1000 + (i * 37) % 13 * 100;
    if (i % 6 == 0) s.captured_at = "2025-01-01T00:00:30+00:00";
    if (i % 3 != 0) s.tags.push_back("Sun");
    if (i % 2 == 0) s.tags.push_back("sea");
    if (i % 9 == 4) s.tags.push_back("rare");
    if (i % 4 == 1) s.tags.push_back(i % 8 == 1 ? "Twin" : "TWIN");
    const Nibbet n = lib.add(s);
    if (i % 7 == 0) trash.push_back(n.id);
  }
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 10));
  // What a statement of every read holds, across frames and in one frame
  // (whose matches are few beside the tags' entries); none: no entry is read.
  constexpr const char* kMerged = " INTERSECT SELECT o.captured_at, o.id FROM nibbet_tag_order o";
  constexpr const char* kJoined = "CROSS JOIN nibbet_tag_order p1 ON";
  constexpr const char* kTested = "FROM nibbet_tag_order p WHERE p.tag_id IN ('";
  struct Case {
    Strings tags;
    const char* read;
    const char* in_one_frame;
  };
  const Case cases[] = {
      {{"sun", "SEA"}, kMerged, kJoined},     {{"sun", "rare", "Sea"}, kJoined, kJoined},
      {{"twin", "sun"}, kTested, kTested},    {{"twin", "Twin "}, nullptr, nullptr},
      {{"sun", "missing"}, nullptr, nullptr},
  };
  std::vector<PageScope> views;
  for (const auto& frame : {std::optional<std::string>{}, std::optional(travel)}) {
    for (bool descendants : {false, true}) {
      if (descendants && !frame) continue;
      for (bool trashed : {false, true}) {
        for (const char* sort : {"newest", "oldest", "name", "largest"}) {
          views.push_back({.frame_id = frame,
                           .include_descendants = descendants,
                           .trashed = trashed,
                           .sort_mode = sort});
        }
      }
    }
  }
  for (const char* sort : {"deleted", "deleted-oldest"}) {
    views.push_back({.trashed = true, .sort_mode = sort});
  }
  const PageWindow windows[] = {
      {.limit = 5}, {.offset = 3, .limit = 4}, {.offset = 17, .limit = 6}, {.limit = 1000}};
  for (const Case& c : cases) {
    for (PageScope scope : views) {
      scope.filter.tags = c.tags;
      const Strings expected = testing::defined_ids(lib, scope);
      const std::string where =
          fmt::format("{} {} frame {} descendants {} trashed {}", fmt::join(c.tags, ","),
                      scope.sort_mode.value_or("-"), scope.frame_id.has_value(),
                      scope.include_descendants, scope.trashed);
      if (c.tags.back() == "missing") {
        EXPECT_TRUE(expected.empty()) << where;
      } else if (!scope.trashed && !scope.frame_id) {
        EXPECT_GE(expected.size(), 4u) << where;
      }
      const char* read = scope.frame_id && !scope.include_descendants ? c.in_one_frame : c.read;
      // Across the library in an order the entries do not hold, every
      // match is found as the run form finds it, which reads as many rows
      // in the order of their index; a short walk counts from the entries.
      const bool across = !scope.frame_id && !scope.trashed && *scope.sort_mode != "newest" &&
                          *scope.sort_mode != "oldest";
      auto expect_read = [&](const Strings& statements, const std::string& what) {
        const bool entries = std::any_of(statements.begin(), statements.end(), [](const auto& s) {
          return s.find("FROM nibbet_tag_order ") != std::string::npos;
        });
        const bool form = read != nullptr &&
                          std::any_of(statements.begin(), statements.end(), [&](const auto& s) {
                            return s.find(read) != std::string::npos;
                          });
        EXPECT_EQ(entries, read != nullptr) << where << " " << what;
        EXPECT_EQ(form, read != nullptr) << where << " " << what;
      };
      for (const PageWindow window : windows) {
        Strings ids;
        std::uint64_t total = 0;
        // Each window read as the scope's first, not from the order an
        // earlier window kept.
        lib.core().forget_kept_pages();
        const Strings statements = trace_statements(lib.core(), [&] {
          auto page = lib.core().list_nibbet_page_snapshot(scope, window);
          ASSERT_TRUE(page) << page.error().message();
          total = page->total;
          ids = ids_of(page->items);
        });
        auto at = [&](std::uint64_t i) {
          return expected.begin() + static_cast<std::ptrdiff_t>(std::min(i, expected.size()));
        };
        EXPECT_EQ(total, expected.size()) << where << " at " << window.offset;
        EXPECT_EQ(ids, Strings(at(window.offset), at(window.offset + window.limit)))
            << where << " at " << window.offset;
        if (c.tags.back() != "missing" && !across) expect_read(statements, "page");
      }
      Strings ids;
      const Strings statements = traced_ids(lib.core(), scope, ids);
      EXPECT_EQ(ids, expected) << where;
      if (across) {
        EXPECT_FALSE(std::any_of(statements.begin(), statements.end(), [](const auto& s) {
          return s.find("FROM nibbet_tag_order ") != std::string::npos;
        })) << where;
      } else if (c.tags.back() != "missing") {
        expect_read(statements, "every id");
      }
    }
  }
}

// A trash holding fewer items than a common text has candidates tests each
// of its items for the text, for every id as for its pages, instead of
// visiting every hit of the search index. Every id and page must be the
// defined form's, in every order of the trash, for a rare text too.
TEST(LibraryPageQuery, TrashSelectAllTestsItsItemsWhenTheTextIsCommon) {
  Library lib;
  const std::string kept = lib.frame("Kept");
  const std::string named = lib.frame("Harbour walls");
  const std::string gone = lib.frame("Gone");
  Strings ids;
  for (int i = 0; i < 120; ++i) {
    ItemSpec s;
    s.frame_id = i % 10 == 0 ? named : i % 11 == 0 ? gone : kept;
    // The text in the title, in a note, or only in the frame's name.
    s.title = i % 3 == 0    ? "harbour " + std::to_string(i % 7)
              : i % 24 == 8 ? "plain rare"
                            : "plain " + std::to_string(i % 5);
    if (i % 5 == 1) s.note = "a lighthouse by the harbour";
    if (i % 9 == 0) s.captured_at = "2025-01-01T00:00:30+00:00";
    s.file_size = 100 + (i * 13) % 40;
    ids.push_back(lib.add(s).id);
  }
  Strings trash;
  for (int i = 0; i < 120; i += 8) trash.push_back(ids[i]);
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 10));
  add_by_raw_writer(lib, kept, "Harbour by a raw writer", "x");
  struct Case {
    const char* query;
    bool common;  // more candidates than the trash holds
  };
  for (const Case& c : {Case{"harbour", true}, Case{"lighthouse", true}, Case{"rare", false}}) {
    NibbetFilter filter;
    filter.query = c.query;
    for (const char* sort : {"deleted", "deleted-oldest", "newest", "oldest", "name", "largest"}) {
      const PageScope scope{.trashed = true, .filter = filter, .sort_mode = sort};
      const Strings expected = testing::defined_ids(lib, scope);
      ASSERT_FALSE(expected.empty()) << c.query << " " << sort;
      Strings got;
      const Strings statements = traced_ids(lib.core(), scope, got);
      EXPECT_EQ(got, expected) << c.query << " " << sort;
      // Led by the text, the ids would be read from the set of its matches.
      const bool led = std::any_of(statements.begin(), statements.end(), [](const auto& sql) {
        return sql.starts_with("SELECT nibbets.id ") &&
               sql.find("nibbets.rowid IN (") != std::string::npos;
      });
      if (c.common) {
        EXPECT_FALSE(led) << c.query << " " << sort;
      }
      auto page = lib.core().list_nibbet_page_snapshot(scope, {.offset = 1, .limit = 4});
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(page->total, expected.size()) << c.query << " " << sort;
      EXPECT_EQ(ids_of(page->items),
                Strings(expected.begin() + 1,
                        expected.begin() + std::min<std::size_t>(5, expected.size())))
          << c.query << " " << sort;
    }
  }
}

// A common text in a date range is found by rowid: the range's items from
// the date index, the text's set read through, the items in both kept,
// without a row tested for the text; a set too large beside the range
// leaves the text tested on each row. Ties in the dates, items on the
// range's bounds and just outside them, trashed items, a trashed frame's,
// the items of a frame whose name holds the text, the text in a title or a
// note only, and an item the index does not hold yet: every page and every
// id in every view and order must be the defined form's.
TEST(LibraryPageQuery, CommonTextInADateRangeIsFoundByRowid) {
  Library lib;
  const std::string travel = lib.frame("Travel");
  const std::string kept = lib.frame("Kept", travel);
  const std::string gone = lib.frame("Gone", travel);
  const std::string named = lib.frame("Harbour views");
  const std::string frames[] = {kept, gone, named, travel, lib.inbox()};
  const std::string dates[] = {"2014-12-31T23:59:59Z", "2015-01-01T00:00:00Z",
                               "2015-06-01T00:00:00Z", "2015-12-31T23:59:59Z",
                               "2016-01-01T00:00:00Z", "2013-03-01T00:00:00Z",
                               "2017-03-01T00:00:00Z", "2018-03-01T00:00:00Z"};
  Strings ids, trash;
  for (int i = 0; i < 640; ++i) {
    ItemSpec s;
    s.frame_id = frames[(i * 3) % 5];
    // Most hold the text: in the title, or in the note alone; the others
    // only through their frame's name, if at all.
    s.title = i % 7 == 3   ? fmt::format("plain {}", i % 11)
              : i % 7 == 5 ? std::string("Plain")
                           : fmt::format("HARBOUR {}", (i * 7) % 13);
    if (i % 7 == 5) s.note = "by the harbour";
    s.file_size = 100 + (i * 17) % 9;
    // Several items share each date, the range's bounds among them.
    s.captured_at = dates[(i * 5) % 8];
    const Nibbet n = lib.add(s);
    ids.push_back(n.id);
    if (i % 13 == 0) trash.push_back(n.id);
  }
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 10));
  add_by_raw_writer(lib, kept, "Harbour by a raw writer", "2015-06-01T00:00:00Z");
  ASSERT_GE(lib.count("SELECT count(*) FROM nibbet_search_stale"), 1);
  struct Case {
    const char* what;
    const char* after;
    const char* before;
    bool by_rowid;  // the set is read through, not tested on each row
  };
  const Case cases[] = {
      {"a year", "2015-01-01T00:00:00Z", "2015-12-31T23:59:59Z", true},
      {"from a date on", "2016-01-01T00:00:00Z", nullptr, true},
      {"a day", "2015-06-01T00:00:00Z", "2015-06-01T00:00:00Z", false},
  };
  struct View {
    std::optional<std::string> frame;
    bool descendants, trashed;
  };
  for (const Case& c : cases) {
    NibbetFilter filter;
    filter.query = "harbour";
    filter.captured_after = c.after;
    if (c.before != nullptr) filter.captured_before = c.before;
    for (const View& view : {View{{}, false, false}, View{kept, false, false},
                             View{travel, true, false}, View{{}, false, true}}) {
      std::vector<std::string> sorts = {"newest", "oldest", "name", "largest"};
      if (view.trashed) sorts.insert(sorts.end(), {"deleted", "deleted-oldest"});
      for (const std::string& sort : sorts) {
        const PageScope scope{.frame_id = view.frame,
                              .include_descendants = view.descendants,
                              .trashed = view.trashed,
                              .filter = filter,
                              .sort_mode = sort};
        const Strings expected = testing::defined_ids(lib, scope);
        const std::string where = fmt::format("{} {} frame {} trashed {}", c.what, sort,
                                              view.frame.has_value(), view.trashed);
        bool tested_rows = false;
        auto traced = [&](const std::function<void()>& run) {
          for (const std::string& sql : trace_statements(lib.core(), run)) {
            tested_rows = tested_rows ||
                          sql.find("', nibbets.title, nibbets.description") != std::string::npos;
          }
        };
        for (const auto& [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 5},
                                            {0, 1000},
                                            {3, 4},
                                            {expected.size() / 2, 7},
                                            {expected.size() - 1, 3},
                                            {expected.size(), 4}}) {
          traced([&] {
            auto page =
                lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = limit});
            ASSERT_TRUE(page) << page.error().message();
            EXPECT_EQ(page->total, expected.size()) << where;
            const auto from = std::min<std::size_t>(offset, expected.size());
            const auto to = std::min<std::size_t>(offset + limit, expected.size());
            EXPECT_EQ(ids_of(page->items), Strings(expected.begin() + from, expected.begin() + to))
                << where << " offset " << offset;
          });
        }
        traced([&] {
          auto all = lib.core().list_nibbet_ids_at_revision(scope, {});
          ASSERT_TRUE(all) << all.error().message();
          EXPECT_EQ(*all, expected) << where;
        });
        // A frame's items in the range are tested on each row.
        if (!view.frame && !view.trashed) {
          EXPECT_EQ(tested_rows, !c.by_rowid) << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nibbet
