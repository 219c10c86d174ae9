// The counts of the page query's scope and format/orientation filters come
// from groups SQLite keeps itself; every writer must leave them exactly
// what the defined form counts.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <fmt/format.h>

#include "nibbet/store/page_query.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

// The fixture adds nine items and the tests one more at most, so a page with this limit holds a
// whole scope and its ids can be compared with the full defined list.
constexpr std::uint64_t kAll = 1000;

using testing::defined_ids;

// Sets just the fields given and leaves the rest of the filter at its defaults, so a scope built
// from it narrows by format, orientation or source kind alone.
NibbetFilter filter_of(std::vector<std::string> mimes, std::optional<std::string> orientation,
                       std::optional<std::string> source_kind = std::nullopt) {
  NibbetFilter f;
  f.mime_types = std::move(mimes);
  f.orientation = std::move(orientation);
  f.source_kind = std::move(source_kind);
  return f;
}

// Scopes whose count the groups answer, over the frames given (a frame
// with a subframe first), both in the active view and in the trash.
std::vector<PageScope> counted_scopes(const Strings& frames) {
  // The third entry mixes a leading space, capitals and an empty string, so the requested formats
  // have to be normalised before they can match. The last one narrows by all three facets at once.
  const std::vector<NibbetFilter> filters = {
      {},
      filter_of({"image/jpeg"}, std::nullopt),
      filter_of({" IMAGE/PNG", "image/gif", ""}, std::nullopt),
      filter_of({}, "landscape"),
      filter_of({}, "portrait"),
      filter_of({}, "square"),
      filter_of({"image/jpeg"}, "landscape"),
      filter_of({"image/png"}, "portrait"),
      filter_of({}, std::nullopt, "source"),
      filter_of({}, std::nullopt, "local"),
      filter_of({"image/jpeg"}, "landscape", "local"),
  };
  // With the three fixture frames this gives 2 views x 11 filters x (1 + 3 x 2) = 154 scopes for
  // each check.
  std::vector<PageScope> out;
  for (bool trashed : {false, true}) {
    for (const NibbetFilter& filter : filters) {
      out.push_back({.trashed = trashed, .filter = filter});
      for (const std::string& frame : frames) {
        // Travel tells the two values apart: at first it holds two active items itself, and four
        // once those of Beach below it are included.
        for (bool descendants : {false, true}) {
          out.push_back({.frame_id = frame,
                         .include_descendants = descendants,
                         .trashed = trashed,
                         .filter = filter});
        }
      }
    }
  }
  return out;
}

std::string describe(const PageScope& scope) {
  return fmt::format("frame {} descendants {} trashed {} filter {}",
                     scope.frame_id.value_or("(all)"), scope.include_descendants, scope.trashed,
                     json::dump(to_json(scope.filter)));
}

// Every counted scope gives the defined ids and total, page and select-all.
void expect_defined(const Library& lib, const Strings& frames, const std::string& step) {
  for (const PageScope& scope : counted_scopes(frames)) {
    // A frame in the trash (or gone) is refused before any count.
    if (scope.frame_id && !lib.core().get_frame(*scope.frame_id)) continue;
    // Worked out afresh for each scope, as the reference for the page, its total and the
    // select-all ids.
    Strings expected = defined_ids(lib, scope);
    auto page = lib.core().list_nibbet_page_snapshot(scope, {.limit = kAll});
    ASSERT_TRUE(page) << page.error().message();
    Strings ids;
    for (const Nibbet& n : page->items) ids.push_back(n.id);
    // The total is compared apart from the ids, because a wrong count can stand beside a correct
    // list of items.
    ASSERT_EQ(page->total, expected.size()) << step << ": " << describe(scope);
    ASSERT_EQ(ids, expected) << step << ": " << describe(scope);
    // A short window must still report the total of the whole scope: with four matches it returns
    // two items at most but a total of 4.
    auto first = lib.core().list_nibbet_page_snapshot(scope, {.offset = 1, .limit = 2});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->total, expected.size()) << step << ": " << describe(scope);
    auto all = lib.core().list_nibbet_ids_at_revision(scope, {});
    ASSERT_TRUE(all);
    ASSERT_EQ(*all, expected) << step << ": " << describe(scope);
  }
}

// Groups with a count of zero are left out, so one emptied by writes compares equal to a rebuild
// that has no such group. The fixed order lets two readings be compared row by row.
constexpr const char* kGroups =
    "SELECT frame_id, trashed, mime, orientation, sourced, items FROM nibbet_facet_counts WHERE "
    "items <> 0 ORDER BY 1, 2, 3, 4, 5";

std::vector<Strings> rows(const Library& lib, const std::string& sql) {
  auto conn = lib.core().conn();
  auto stmt = (*conn)->prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message();
  std::vector<Strings> out;
  while (*stmt->step()) {
    Strings row;
    // The bound is the number of columns in kGroups and must change together with it.
    for (int i = 0; i < 6; ++i) {
      // A NULL and a column that cannot be read both become the text "NULL", so each row keeps six
      // entries.
      row.push_back(stmt->optional_text_at(i).value_or(std::nullopt).value_or("NULL"));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Leaves the library as if the groups had never been built. The triggers go first: SQLite does not
// drop triggers of other tables along with this one, and a later write would fire them against a
// missing table.
void drop_groups(const Library& lib) {
  auto conn = lib.core().conn();
  auto stmt = (*conn)->prepare(
      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND sql LIKE "
      "'%nibbet_facet_counts%'");
  ASSERT_TRUE(stmt);
  // The names are collected before anything is dropped, so the schema does not change while
  // sqlite_master is still being read.
  Strings triggers;
  while (*stmt->step()) triggers.push_back(*stmt->text_at(0));
  ASSERT_FALSE(triggers.empty());
  for (const std::string& t : triggers) ASSERT_TRUE((*conn)->execute("DROP TRIGGER " + t));
  ASSERT_TRUE((*conn)->execute("DROP TABLE nibbet_facet_counts"));
}

// The groups kept through writes are the ones a new opening would build.
void expect_kept_as_rebuilt(Library& lib) {
  std::vector<Strings> kept = rows(lib, kGroups);
  // Without this the opening would find the groups in place, and the kept rows would be compared
  // with themselves.
  drop_groups(lib);
  lib.reopen();
  EXPECT_EQ(rows(lib, kGroups), kept);
}

struct Fixture {
  Library lib;
  std::string travel, beach, city;
  // Records as they were when added, keyed by title. Later writes do not refresh them, so the
  // tests take only ids and asset ids from here.
  std::map<std::string, Nibbet> item;

  Fixture() {
    travel = lib.frame("Travel");
    beach = lib.frame("Beach", travel);
    city = lib.frame("City");
    auto put = [&](const std::string& name, std::string frame, std::optional<std::string> mime,
                   std::optional<std::int64_t> w, std::optional<std::int64_t> h,
                   bool legacy = false, std::optional<std::string> page_url = std::nullopt) {
      ItemSpec s;
      s.frame_id = std::move(frame);
      s.title = name;
      s.mime_type = std::move(mime);
      s.width = w;
      s.height = h;
      s.legacy = legacy;
      s.page_url = std::move(page_url);
      item[name] = lib.add(s);
    };
    // These items cover the edges of the facets: formats in capitals or missing, a page address of
    // blanks, equal sides, sides of zero, a missing height, and an item without an asset.
    put("wide jpeg", travel, "image/jpeg", 300, 200, false, "https://example.com/a");
    put("tall JPEG", beach, "IMAGE/JPEG", 200, 300, false, "  ");
    put("square png", beach, "image/png", 80, 80);
    put("zero square", city, "image/png", 0, 0);
    put("no height", city, "image/gif", 50, std::nullopt);
    put("no format", travel, std::nullopt, 10, 20);
    put("legacy", city, "image/jpeg", 10, 20, true);
    put("wide png", lib.inbox(), "image/png", 900, 100);
    // One asset held in two frames.
    ItemSpec shared;
    shared.frame_id = city;
    shared.title = "shared";
    // Needs "wide jpeg" to be added already. A change to that one asset then concerns an item in
    // Travel and another in City.
    shared.share_asset_of = item["wide jpeg"].id;
    item["shared"] = lib.add(shared);
  }
  Strings frames() const { return {travel, beach, city}; }
};

TEST(LibraryPageFacets, CountsFollowEveryWriter) {
  Fixture fx;
  Library& lib = fx.lib;
  // Another process writes the same library between the reads.
  auto opened = NibbetCore::from_paths(AppPaths(lib.root()));
  ASSERT_TRUE(opened) << opened.error().message();
  const NibbetCore& other = *opened;
  // Writes straight to the tables, past the core's own methods, so only what SQLite itself runs on
  // a write can keep the groups right.
  auto sql = [&](const std::string& statement) {
    auto conn = other.conn();
    ASSERT_TRUE(conn);
    auto s = (*conn)->execute(statement);
    ASSERT_TRUE(s) << s.error().message();
  };
  // Reads the asset id without a check, so it must not be called for "legacy", which has no asset.
  auto asset_of = [&](const char* name) { return *fx.item[name].asset_id; };
  auto id_of = [&](const char* name) { return fx.item[name].id; };

  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The steps run in this order on one library and build on each other: an item or frame is
  // restored only after it was trashed, and Beach has moved under City before Travel is deleted.
  const Step steps[] = {
      {"opened", [] {}},
      {"items trashed",
       [&] {
         ASSERT_TRUE(
             other.delete_nibbets_with_policy({id_of("tall JPEG"), id_of("no height")}, 30));
       }},
      {"item restored", [&] { ASSERT_TRUE(other.restore_nibbet(id_of("no height"))); }},
      {"item moved", [&] { ASSERT_TRUE(other.move_nibbet_to_frame(id_of("wide png"), fx.beach)); }},
      {"frame trashed", [&] { ASSERT_TRUE(other.delete_frame_with_policy(fx.beach, 30)); }},
      {"frame restored", [&] { ASSERT_TRUE(other.restore_frame(fx.beach)); }},
      {"subframe moved", [&] { ASSERT_TRUE(other.move_frame(fx.beach, fx.city, 0)); }},
      {"shared asset repaired",
       [&] {
         // Turns 300 by 200 into 10 by 900, landscape into portrait, and changes the format as
         // well, for both items that hold the asset.
         sql("UPDATE assets SET mime_type = 'Image/PNG', width = 10, height = 900 WHERE id = '" +
             asset_of("wide jpeg") + "'");
       }},
      {"asset values cleared",
       [&] {
         sql("UPDATE assets SET mime_type = NULL, width = NULL WHERE id = '" +
             asset_of("square png") + "'");
       }},
      {"item's own values changed",
       [&] {
         // This item's values come from its own row. It goes from 10 by 20 to 5000 by 20, so from
         // portrait to landscape.
         sql("UPDATE nibbets SET width = 5000, mime_type = 'IMAGE/GIF' WHERE id = '" +
             id_of("legacy") + "'");
       }},
      {"source addresses written",
       [&] {
         // The three updates give an address to an item without one, take away the only one of
         // another, and pair a blank source address with a filled page address.
         sql("UPDATE nibbets SET source_url = 'https://example.com/s' WHERE id = '" +
             id_of("square png") + "'");
         sql("UPDATE nibbets SET page_url = NULL WHERE id = '" + id_of("wide jpeg") + "'");
         sql("UPDATE nibbets SET source_url = ' ', page_url = 'x' WHERE id = '" + id_of("legacy") +
             "'");
       }},
      {"membership added",
       [&] { ASSERT_TRUE(other.add_existing_nibbet_to_frame(id_of("square png"), fx.travel)); }},
      {"item imported",
       [&] { fx.item["late"] = lib.add({.frame_id = fx.travel, .title = "late"}); }},
      {"trash emptied",
       [&] {
         // The trash then holds this item beside "tall JPEG", which has been there since the
         // second step.
         ASSERT_TRUE(other.delete_nibbet_with_policy(id_of("zero square"), 30));
         ASSERT_TRUE(other.empty_trash());
       }},
      {"frame deleted", [&] { ASSERT_TRUE(other.hard_delete_frame(fx.travel)); }},
  };
  for (const Step& step : steps) {
    step.write();
    expect_defined(lib, fx.frames(), step.what);
    // A failed ASSERT leaves only the function or lambda it is in, so the loop has to stop here
    // itself, before later steps build on a broken state.
    if (::testing::Test::HasFatalFailure()) return;
  }
  expect_kept_as_rebuilt(lib);
}

TEST(LibraryPageFacets, OpeningBuildsMissingGroupsOnly) {
  Fixture fx;
  Library& lib = fx.lib;
  // A library written while the groups were missing: the counts then visit
  // the items and still give the defined totals.
  drop_groups(lib);
  lib.add({.frame_id = fx.city, .title = "while missing"});
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(fx.item["wide png"].id, 30));
  // Makes the shared asset 1 by 200, a change of orientation that no trigger records. Groups built
  // later must include it.
  lib.exec("UPDATE assets SET width = 1 WHERE id = '" + *fx.item["wide jpeg"].asset_id + "'");
  expect_defined(lib, fx.frames(), "missing");

  lib.reopen();
  // Correct totals alone would not show a rebuild, since the counts are also right without the
  // groups.
  EXPECT_FALSE(rows(lib, kGroups).empty());
  expect_defined(lib, fx.frames(), "rebuilt");

  // Groups of an earlier shape, without the source kind: the counts visit
  // the items until an opening rebuilds them.
  drop_groups(lib);
  lib.exec(
      "CREATE TABLE nibbet_facet_counts (frame_id TEXT NOT NULL, trashed INTEGER NOT NULL, mime "
      "NOT NULL, orientation INTEGER NOT NULL, items INTEGER NOT NULL, PRIMARY KEY (frame_id, "
      "trashed, mime, orientation)) WITHOUT ROWID");
  // The table just made is empty and has no triggers, so a count that relied on it would give 0
  // instead of the defined total.
  expect_defined(lib, fx.frames(), "earlier shape");
  lib.reopen();
  EXPECT_EQ(lib.count("SELECT count(*) FROM pragma_table_info('nibbet_facet_counts') WHERE name = "
                      "'sourced'"),
            1);
  expect_defined(lib, fx.frames(), "rebuilt from the earlier shape");

  // An opening that finds them writes nothing.
  auto version = [&] { return lib.count("PRAGMA data_version"); };
  // SQLite changes this value on a connection only when a different connection commits, so
  // readings compare only if they come from the same connection, here the one lib holds.
  std::int64_t before = version();
  {
    auto again = NibbetCore::from_paths(AppPaths(lib.root()));
    ASSERT_TRUE(again) << again.error().message();
  }
  EXPECT_EQ(version(), before);
  {
    auto again = NibbetCore::from_paths(AppPaths(lib.root()));
    ASSERT_TRUE(again);
    auto conn = again->conn();
    ASSERT_TRUE((*conn)->execute("UPDATE nibbets SET title = 'other'"));
  }
  EXPECT_NE(version(), before);  // the probe does see another process's writes
}

}  // namespace
}  // namespace nibbet
