// The name, size and date orders read kept keys; every writer must leave
// them what the orders' own terms compute, so every page is the defined one.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <fmt/format.h>

#include "nibbet/store/page_query.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::defined_ids;
using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

// A page limit far above the number of items in the fixture, so that one page holds a whole scope.
constexpr std::uint64_t kAll = 1000;

// Scopes in the kept orders over the frames given, in the active view and
// in the trash, with filters that count from groups (read from the keys),
// one that does not, one led by a tag set and size ranges the kept sizes
// find (one holding the items without a size, whose key is 0, and a tag
// set beside one), and the facets the keys carry beside a condition of the
// row or a tag set.
std::vector<PageScope> keyed_scopes(const Strings& frames) {
  // The first filter stays empty and stands for the unfiltered view. The indexes below must stay
  // under the size given here.
  std::vector<NibbetFilter> filters(13);
  filters[1].mime_types = {"image/jpeg"};
  filters[2].title_contains = "a";
  filters[3].tags = {"keep"};
  // The range from 600 to 800 lies around the one item added with a size of 700.
  filters[4].min_file_size = 600;
  filters[4].max_file_size = 800;
  // From 0 to 1 takes in the item of one byte as well as those without a size.
  filters[5].min_file_size = 0;
  filters[5].max_file_size = 1;
  filters[6].tags = {"keep"};
  filters[6].min_file_size = 9000;
  filters[7].orientation = "square";
  filters[8].mime_types = {"image/png", "image/gif"};
  filters[8].orientation = "landscape";
  filters[9].mime_types = {"image/jpeg"};
  filters[9].title_contains = "a";
  filters[10].tags = {"keep"};
  filters[10].orientation = "square";
  filters[11].source_kind = "local";
  filters[12].source_kind = "source";
  // Written in capitals while other filters use small letters, and the fixture's items hold both
  // spellings, so formats are compared across case.
  filters[12].mime_types = {"IMAGE/JPEG"};
  filters[12].orientation = "landscape";
  std::vector<PageScope> out;
  // The scopes multiply quickly: 4 orders, 2 views and 13 filters make 104, and three frames, with
  // and without descendants, add six to each one, which gives 728 scopes. Another filter or frame
  // makes each call of expect_defined slower.
  for (const char* sort : {"name", "largest", "newest", "oldest"}) {
    for (bool trashed : {false, true}) {
      for (const NibbetFilter& filter : filters) {
        out.push_back({.trashed = trashed, .filter = filter, .sort_mode = sort});
        for (const std::string& frame : frames) {
          for (bool descendants : {false, true}) {
            out.push_back({.frame_id = frame,
                           .include_descendants = descendants,
                           .trashed = trashed,
                           .filter = filter,
                           .sort_mode = sort});
          }
        }
      }
    }
  }
  return out;
}

std::string describe(const PageScope& scope) {
  return fmt::format("sort {} frame {} descendants {} trashed {} filter {}",
                     scope.sort_mode.value_or("-"), scope.frame_id.value_or("(all)"),
                     scope.include_descendants, scope.trashed, json::dump(to_json(scope.filter)));
}

// Every scope gives the defined ids and total: whole, in pages of two at
// every offset (each page chooses its plan), and as select-all.
void expect_defined(const Library& lib, const Strings& frames, const std::string& step) {
  for (const PageScope& scope : keyed_scopes(frames)) {
    // A frame that get_frame does not find is passed over, so callers can hand in the same list of
    // frames even after a step has deleted one.
    if (scope.frame_id && !lib.core().get_frame(*scope.frame_id)) continue;
    Strings expected = defined_ids(lib, scope);
    auto page = lib.core().list_nibbet_page_snapshot(scope, {.limit = kAll});
    // ASSERT leaves only this function, not the test that called it, so callers look at
    // HasFatalFailure before they go on.
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->total, expected.size()) << step << ": " << describe(scope);
    Strings whole;
    for (const Nibbet& n : page->items) whole.push_back(n.id);
    ASSERT_EQ(whole, expected) << step << ": " << describe(scope);
    Strings paged;
    // The loop includes the offset equal to the size. With four matches it reads at 0, 2 and 4,
    // and the last page must be empty while its total is still 4; with no match it reads once at
    // 0.
    for (std::uint64_t offset = 0; offset <= expected.size(); offset += 2) {
      auto part = lib.core().list_nibbet_page_snapshot(scope, {.offset = offset, .limit = 2});
      ASSERT_TRUE(part) << part.error().message();
      ASSERT_EQ(part->total, expected.size()) << step << ": " << describe(scope);
      for (const Nibbet& n : part->items) paged.push_back(n.id);
    }
    // Joined pages must equal the whole list, so an item that repeats or drops out between two
    // pages is caught, even when names, sizes or dates tie and the pages were read by different
    // plans.
    ASSERT_EQ(paged, expected) << step << ": " << describe(scope);
    auto all = lib.core().list_nibbet_ids_at_revision(scope, {});
    ASSERT_TRUE(all);
    ASSERT_EQ(*all, expected) << step << ": " << describe(scope);
  }
}

// quote() writes values as SQL literals, so a missing name, an empty one and the number 0 come out
// as NULL, '' and 0 and cannot pass for each other. Sorting by item lets two dumps be compared row
// by row.
constexpr const char* kKeys =
    "SELECT item, id, trashed, quote(name), frame_id, quote(size), quote(mime), orientation, "
    "quote(captured_at), sourced FROM nibbet_sort_keys ORDER BY item";

std::vector<Strings> rows(const Library& lib, const std::string& sql) {
  auto conn = lib.core().conn();
  auto stmt = (*conn)->prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message();
  std::vector<Strings> out;
  while (*stmt->step()) {
    Strings row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      // A column that cannot be read and one that is NULL both come out as the word NULL, which
      // suits dumps made only for comparing.
      row.push_back(stmt->optional_text_at(i).value_or(std::nullopt).value_or("NULL"));
    }
    out.push_back(std::move(row));
  }
  return out;
}

void drop_keys(const Library& lib) {
  // The triggers are dropped by name because they sit on the item and asset tables: dropping the
  // keys table would leave them behind, and the next write would fail on a table that is gone.
  lib.exec(
      "DROP TRIGGER nibbet_sort_keys_item_insert; DROP TRIGGER nibbet_sort_keys_item_delete; DROP "
      "TRIGGER nibbet_sort_keys_item_update; DROP TRIGGER nibbet_sort_keys_asset_write; DROP "
      "TRIGGER nibbet_sort_keys_asset_insert; DROP TRIGGER nibbet_sort_keys_asset_delete; DROP "
      "TABLE nibbet_sort_keys");
}

// Titles that lower-case alike or only beyond ASCII, sizes from the asset,
// from the item alone, or none, dates that tie, and sources that are there,
// blank or missing.
struct Fixture {
  Library lib;
  std::string travel, beach, city;
  std::map<std::string, Nibbet> item;

  Fixture() {
    travel = lib.frame("Travel");
    // Beach lies inside Travel, so scopes with and without descendants differ, until a later step
    // moves it under City.
    beach = lib.frame("Beach", travel);
    city = lib.frame("City");
    auto put = [&](const std::string& key, std::string frame, std::optional<std::string> title,
                   std::optional<std::int64_t> size, bool legacy = false,
                   std::string mime = "image/jpeg") {
      ItemSpec s;
      s.frame_id = std::move(frame);
      s.title = std::move(title);
      s.file_size = size;
      s.legacy = legacy;
      s.mime_type = std::move(mime);
      // The length of the key decides the extras. An even length gives the tag, a multiple of
      // three a source, a remainder of one a blank page address, and more than five letters the
      // shared date. So eclair, with six letters, has a tag, a source and the date, while apple,
      // with five, has none of them. Renaming a key changes the item's data.
      if (key.size() % 2 == 0) s.tags = {"Keep"};
      if (key.size() % 3 == 0) s.source_url = "https://example.com/" + key;
      if (key.size() % 3 == 1) s.page_url = " ";
      if (key.size() > 5) s.captured_at = "2025-03-01T10:00:00Z";
      item[key] = lib.add(s);
    };
    put("apple", travel, "apple", 500);
    // Together with the item before it this makes a tie in two orders: the names lower-case alike
    // and both sizes are 500.
    put("Apple", beach, "Apple", 500);
    put("eclair", beach,
        "\xc3\x89"
        "clair",
        9000);  // É: after every ASCII letter
    // Given no size, so its size key is 0, below the one-byte item.
    put("zebra", city, "zebra", std::nullopt);
    put("sharp s", city,
        "STRASSE stra\xc3\x9f"
        "e",
        20, false, "image/png");
    put("dotted", travel, "\xc4\xb0stanbul", 700);  // İ lower-cases to i + U+0307
    put("none", lib.inbox(), std::nullopt, 500);
    put("empty", city, "", 1);
    put("legacy", city, "Legacy", 3000, true);
    put("alpha", travel, "alpha", 9000, false, "IMAGE/JPEG");
    ItemSpec shared;
    shared.frame_id = city;
    shared.title = "shared apple";
    // Two items on one asset: a change to the asset's size or format has to reach the keys of
    // both.
    shared.share_asset_of = item["apple"].id;
    item["shared"] = lib.add(shared);
  }
  // The inbox is left out though one item lives there; that item is seen through the scopes that
  // name no frame.
  Strings frames() const { return {travel, beach, city}; }
};

// Runs a chain of writes and, after each, compares all scopes with the defined form. The reads go
// through one core and most writes through another, so keys have to be kept in the database rather
// than in the memory of the core that reads.
TEST(LibrarySortKeys, KeysFollowEveryWriter) {
  Fixture fx;
  Library& lib = fx.lib;
  // Another process writes the same library between the reads.
  auto opened = NibbetCore::from_paths(AppPaths(lib.root()));
  ASSERT_TRUE(opened) << opened.error().message();
  const NibbetCore& other = *opened;
  // Runs plain SQL on the other core's own connection, which goes round the core's methods but not
  // round the triggers. An ASSERT here leaves just the lambda.
  auto sql = [&](const std::string& statement) {
    auto conn = other.conn();
    ASSERT_TRUE(conn);
    auto s = (*conn)->execute(statement);
    ASSERT_TRUE(s) << s.error().message();
  };
  // A connection without our functions or triggers, as a tool would write.
  auto raw_sql = [&](const std::string& statement) {
    auto raw = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->execute("PRAGMA busy_timeout = 5000"));
    auto s = raw->execute(statement);
    ASSERT_TRUE(s) << s.error().message();
  };
  // The asset id is dereferenced, so this may be used only for items that have an asset. Both
  // lookups read the copy taken when the item was added, which is enough because the steps do not
  // change ids.
  auto asset_of = [&](const char* name) { return *fx.item[name].asset_id; };
  auto id_of = [&](const char* name) { return fx.item[name].id; };

  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The order of the steps matters, as later ones build on the state left by earlier ones: an item
  // is trashed before it is restored, and a copied asset row is put back by the step after its
  // removal.
  const Step steps[] = {
      {"opened", [] {}},
      {"titles edited",
       [&] {
         // The new title starts with Å, whose lower-case form sorts after the ASCII letters. The
         // next line goes the other way and brings É down to a plain E.
         ASSERT_TRUE(other.update_nibbet(id_of("zebra"), "\xc3\x85sa", std::nullopt));
         ASSERT_TRUE(other.update_nibbet(id_of("eclair"), "Eclair", std::nullopt));
         ASSERT_TRUE(other.update_nibbet(id_of("empty"), std::nullopt, "only a note"));
       }},
      {"items trashed",
       [&] {
         // Two items go through the call that takes a list and one through the call for a single
         // item, so both ways into the trash must set the trashed key.
         ASSERT_TRUE(other.delete_nibbets_with_policy({id_of("Apple"), id_of("dotted")}, 30));
         ASSERT_TRUE(other.delete_nibbet_with_policy(id_of("legacy"), 30));
       }},
      {"item restored", [&] { ASSERT_TRUE(other.restore_nibbet(id_of("dotted"))); }},
      {"item moved", [&] { ASSERT_TRUE(other.move_nibbet_to_frame(id_of("alpha"), fx.city)); }},
      {"frame trashed", [&] { ASSERT_TRUE(other.delete_frame_with_policy(fx.beach, 30)); }},
      {"frame restored", [&] { ASSERT_TRUE(other.restore_frame(fx.beach)); }},
      {"subframe moved", [&] { ASSERT_TRUE(other.move_frame(fx.beach, fx.city, 0)); }},
      {"shared asset resized",
       [&] { sql("UPDATE assets SET file_size = 1 WHERE id = '" + asset_of("apple") + "'"); }},
      {"asset size cleared",
       [&] { sql("UPDATE assets SET file_size = NULL WHERE id = '" + asset_of("alpha") + "'"); }},
      {"item's own size changed",
       [&] { sql("UPDATE nibbets SET file_size = 1 WHERE id = '" + id_of("legacy") + "'"); }},
      {"asset's format and measures repaired",
       [&] {
         // The new format is in capitals and the measures are far wider than high, so the item
         // should now meet the filter for PNG or GIF in landscape. Both keys have to follow a
         // write to the asset, without one to the item.
         sql("UPDATE assets SET mime_type = 'IMAGE/PNG', width = 900, height = 10 WHERE id = '" +
             asset_of("eclair") + "'");
       }},
      {"item's own format and measures changed",
       [&] {
         // This item is in the trash by now, so its new format and shape show up in the trashed
         // scopes.
         sql("UPDATE nibbets SET mime_type = 'image/gif', width = 30, height = 4 WHERE id = '" +
             id_of("legacy") + "'");
         // This item has an asset with a format of its own, so a trigger must not simply copy the
         // new column; which value counts is decided by the defined form.
         sql("UPDATE nibbets SET mime_type = 'image/gif', width = 1 WHERE id = '" + id_of("alpha") +
             "'");
       }},
      {"asset row gone under a writer without foreign keys",
       [&] {
         // CREATE TABLE AS keeps the row with its columns in the same order, which the INSERT with
         // SELECT * in the next step relies on. In between, the item points to an asset that does
         // not exist, and its keys must still match what the orders compute.
         raw_sql("CREATE TABLE kept_asset AS SELECT * FROM assets WHERE id = '" +
                 asset_of("zebra") + "'; DELETE FROM assets WHERE id = '" + asset_of("zebra") +
                 "'");
       }},
      {"asset row back",
       [&] { raw_sql("INSERT INTO assets SELECT * FROM kept_asset; DROP TABLE kept_asset"); }},
      {"title with U+0000",
       [&] {
         // char(0) is used because SQL handed over as a C string would end at a literal zero byte.
         // The capital Z behind it shows whether lower-casing carries on past that point.
         sql("UPDATE nibbets SET title = 'nul' || char(0) || 'Z' WHERE id = '" + id_of("none") +
             "'");
       }},
      {"titles written without our functions",
       [&] {
         // char(235) is ë. SQLite's own lower() changes ASCII letters only, so a writer without
         // the core's functions cannot be sure of the key for such a name and may leave it open.
         raw_sql("UPDATE nibbets SET title = 'Zo' || char(235) || 'y' WHERE id = '" +
                 id_of("apple") + "'");
         // Pure ASCII, in contrast to the title before it: the built-in lower() is enough to give
         // plain.
         raw_sql("UPDATE nibbets SET title = 'PLAIN' WHERE id = '" + id_of("sharp s") + "'");
         // Here the asset is written by the raw connection, so the size key must be kept without
         // any function of the core.
         raw_sql("UPDATE assets SET file_size = 77 WHERE id = '" + asset_of("sharp s") + "'");
       }},
      {"membership added",
       [&] { ASSERT_TRUE(other.add_existing_nibbet_to_frame(id_of("eclair"), fx.travel)); }},
      {"item imported",
       [&] { fx.item["late"] = lib.add({.frame_id = fx.travel, .title = "\xc3\xa9t\xc3\xa9"}); }},
      {"trash emptied",
       [&] {
         ASSERT_TRUE(other.delete_nibbet_with_policy(id_of("empty"), 30));
         ASSERT_TRUE(other.empty_trash());
       }},
      {"dates changed, one to tie",
       [&] {
         // 2030 lies after the dates the fixture sets, so this item goes to one end of both date
         // orders; the next statement gives apple the date that eclair and dotted carry, to make a
         // tie.
         sql("UPDATE nibbets SET captured_at = '2030-01-01T00:00:00Z' WHERE id = '" +
             id_of("zebra") + "'");
         sql("UPDATE nibbets SET captured_at = '2025-03-01T10:00:00Z' WHERE id = '" +
             id_of("apple") + "'");
       }},
      {"sources written and blanked",
       [&] {
         // The page address was a single space until now, so this item turns from one with a blank
         // source into one with a real source.
         sql("UPDATE nibbets SET page_url = 'https://example.com/page' WHERE id = '" +
             id_of("none") + "'");
         sql("UPDATE nibbets SET source_url = '  ' WHERE id = '" + id_of("legacy") + "'");
       }},
      {"dates and sources written without our functions",
       [&] {
         // Date and source change in one statement, so a trigger that followed only one of the
         // columns would leave the other key behind.
         raw_sql(
             "UPDATE nibbets SET captured_at = '2010-05-05T00:00:00Z', source_url = NULL "
             "WHERE id = '" +
             id_of("eclair") + "'");
         // This item had no source at all, so the step covers a source gained as well as the one
         // just lost.
         raw_sql("UPDATE nibbets SET source_url = 'https://example.com/z' WHERE id = '" +
                 id_of("zebra") + "'");
       }},
      {"frame deleted", [&] { ASSERT_TRUE(other.hard_delete_frame(fx.travel)); }},
  };
  for (const Step& step : steps) {
    step.write();
    expect_defined(lib, fx.frames(), step.what);
    // Stops the chain at the first step that fails; the steps after it build on the same data and
    // would only repeat the failure under other names.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The keys kept through the writes (with the names left open filled by
  // the next opening) are the ones a new opening builds.
  lib.reopen();
  // Comparing the rows themselves goes further than the pages: a key that drifted without changing
  // the order of a scope is still caught.
  std::vector<Strings> kept = rows(lib, kKeys);
  drop_keys(lib);
  lib.reopen();
  EXPECT_EQ(rows(lib, kKeys), kept);
}

TEST(LibrarySortKeys, NamesLeftOpenAreFilledAtOpening) {
  Fixture fx;
  Library& lib = fx.lib;
  {
    auto raw = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->execute("PRAGMA busy_timeout = 5000"));
    // char(233) is é, a letter beyond ASCII written by a connection without the core's functions.
    // One such title is enough to leave one name open.
    ASSERT_TRUE(raw->execute("UPDATE nibbets SET title = 'R' || char(233) || 'sum' WHERE id = '" +
                             fx.item["zebra"].id + "'"));
  }
  // NULL marks a name still to be worked out, which is not the empty name of an item without a
  // title. The reads that follow must place this item rightly while its key is open.
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_sort_keys WHERE name IS NULL"), 1);
  expect_defined(lib, fx.frames(), "left open");
  lib.reopen();
  // Opening fills the name without any further write to the item.
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_sort_keys WHERE name IS NULL"), 0);
  expect_defined(lib, fx.frames(), "filled");
}

// Makes three changes that no trigger sees, then looks at the keys that opening builds: they have
// to come from the present rows.
TEST(LibrarySortKeys, OpeningBuildsMissingKeysOnly) {
  Fixture fx;
  Library& lib = fx.lib;
  // A library written while the keys were missing: the orders then use
  // their own terms and still give the defined pages.
  drop_keys(lib);
  lib.add({.frame_id = fx.city, .title = "while missing"});
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(fx.item["alpha"].id, 30));
  // A new item, a trashed one and a new size: keys built from anything but the current tables
  // would miss a row, stand in the wrong view or sort wrongly under largest.
  lib.exec("UPDATE assets SET file_size = 2 WHERE id = '" + *fx.item["zebra"].asset_id + "'");
  expect_defined(lib, fx.frames(), "missing");

  lib.reopen();
  // Trashed items have keys too, so the count is compared with all items rather than the active
  // ones.
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_sort_keys"),
            lib.count("SELECT count(*) FROM nibbets"));
  expect_defined(lib, fx.frames(), "rebuilt");

  // An opening that finds them whole writes nothing.
  auto watcher = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
  ASSERT_TRUE(watcher);
  // data_version changes for this connection when another commits, so the watcher must be opened
  // before the first reading and kept until the second.
  auto version = [&] { return watcher->query_int64("PRAGMA data_version")->value_or(-1); };
  std::int64_t before = version();
  lib.reopen();
  EXPECT_EQ(version(), before);
}

// Takes libraries whose keys table is there but of another shape. It must be left unused until the
// next opening and then be built anew, not patched.
TEST(LibrarySortKeys, KeysOfAnEarlierVersionAreRebuilt) {
  struct Earlier {
    const char* what;
    const char* sql;
    bool kept = false;  // the sql changes today's keys instead of making them anew
  };
  // The old rows are wrong on purpose, so that using them shows. They lower-case with the built-in
  // function, take the size from the item and not from its asset, and their insert trigger stores
  // an empty name and size 0. The second shape has all six trigger names, five of today's among
  // them with simple bodies, and three of those do nothing but SELECT 1 for assets, so finding the
  // right names does not prove the keys whole.
  const Earlier earlier[] = {
      {"no frame, format or orientation, narrower indexes",
       "CREATE TABLE nibbet_sort_keys (item INTEGER PRIMARY KEY, id NOT NULL, trashed INTEGER NOT "
       "NULL, name, size NOT NULL); CREATE INDEX nibbet_sort_keys_name ON "
       "nibbet_sort_keys(trashed, name, id); CREATE INDEX nibbet_sort_keys_size ON "
       "nibbet_sort_keys(trashed, size, id); CREATE INDEX nibbet_sort_keys_open ON "
       "nibbet_sort_keys(item) WHERE name IS NULL; INSERT INTO nibbet_sort_keys SELECT rowid, id, "
       "deleted_at IS NOT NULL, lower(COALESCE(title, '')), COALESCE(file_size, 0) FROM nibbets; "
       "CREATE TRIGGER nibbet_sort_keys_item_insert AFTER INSERT ON nibbets BEGIN INSERT INTO "
       "nibbet_sort_keys VALUES (NEW.rowid, NEW.id, 0, '', 0); END"},
      {"no date or source, no date indexes",
       "CREATE TABLE nibbet_sort_keys (item INTEGER PRIMARY KEY, id NOT NULL, trashed INTEGER NOT "
       "NULL, name, frame_id NOT NULL, size NOT NULL, mime NOT NULL, orientation INTEGER NOT "
       "NULL); CREATE INDEX nibbet_sort_keys_by_name ON nibbet_sort_keys(trashed, name, id, "
       "frame_id, mime, orientation); CREATE INDEX nibbet_sort_keys_by_size ON "
       "nibbet_sort_keys(trashed, size, id, frame_id, mime, orientation); CREATE INDEX "
       "nibbet_sort_keys_by_frame ON nibbet_sort_keys(frame_id, trashed, name, id, mime, "
       "orientation); CREATE INDEX nibbet_sort_keys_open ON nibbet_sort_keys(item) WHERE name IS "
       "NULL; INSERT INTO nibbet_sort_keys SELECT rowid, id, deleted_at IS NOT NULL, "
       "lower(COALESCE(title, '')), frame_id, COALESCE(file_size, 0), COALESCE(mime_type, ''), 0 "
       "FROM nibbets; CREATE TRIGGER nibbet_sort_keys_item_insert AFTER INSERT ON nibbets BEGIN "
       "INSERT INTO nibbet_sort_keys VALUES (NEW.rowid, NEW.id, 0, '', NEW.frame_id, 0, '', 0); "
       "END; CREATE TRIGGER nibbet_sort_keys_item_delete AFTER DELETE ON nibbets BEGIN DELETE FROM "
       "nibbet_sort_keys WHERE item = OLD.rowid; END; CREATE TRIGGER nibbet_sort_keys_item_update "
       "AFTER UPDATE ON nibbets BEGIN SELECT 1; END; CREATE TRIGGER nibbet_sort_keys_asset_write "
       "AFTER UPDATE ON assets BEGIN SELECT 1; END; CREATE TRIGGER nibbet_sort_keys_asset_insert "
       "AFTER INSERT ON assets BEGIN SELECT 1; END; CREATE TRIGGER nibbet_sort_keys_asset_delete "
       "AFTER DELETE ON assets BEGIN SELECT 1; END"},
      // The keys of the last version, whole but for the frames' size index,
      // their sizes stale: kept, they would give the wrong order.
      {"no index of the frames' sizes",
       "DROP INDEX nibbet_sort_keys_by_frame_size; UPDATE nibbet_sort_keys SET size = 0", true},
  };
  for (const Earlier& shape : earlier) {
    SCOPED_TRACE(shape.what);
    // A new library for each shape, so that what one leaves behind cannot help or upset the next.
    Fixture fx;
    Library& lib = fx.lib;
    // A shape marked kept alters the present table, which must therefore still be there when its
    // SQL runs.
    if (!shape.kept) drop_keys(lib);
    lib.exec(shape.sql);
    // Until rebuilt they answer nothing: the reads take the orders' own
    // terms.
    lib.add({.frame_id = fx.city,
             .title = "while earlier",
             .source_url = "https://example.com/",
             .mime_type = "image/jpeg",
             .captured_at = "2025-03-01T10:00:00Z"});
    expect_defined(lib, fx.frames(), "earlier");
    if (::testing::Test::HasFatalFailure()) return;

    lib.reopen();
    // These two index names belong to the first shape; finding them after opening would mean that
    // its table had been kept.
    EXPECT_EQ(lib.count("SELECT count(*) FROM sqlite_master WHERE name IN "
                        "('nibbet_sort_keys_name', 'nibbet_sort_keys_size')"),
              0);
    expect_defined(lib, fx.frames(), "rebuilt");
    if (::testing::Test::HasFatalFailure()) return;
    // The same rows must come out when the keys are built with no earlier table in place, so
    // nothing of the old shape was carried over.
    std::vector<Strings> rebuilt = rows(lib, kKeys);
    drop_keys(lib);
    lib.reopen();
    EXPECT_EQ(rows(lib, kKeys), rebuilt);
  }
}

// Every id of a scope the keys carry (frames, trash state, format,
// orientation, source kind) comes from them in the kept orders: by a walk
// of a keys index, or through its frames where they hold few of the view's
// items (and where the groups that tell are missing). Names, sizes and
// dates tie, one name is beyond ASCII, some items are trashed and one
// frame is.
TEST(LibrarySortKeys, SelectAllFromTheKeys) {
  Library lib;
  // Gone lies inside Small and is trashed later, so reading Small with its descendants meets a
  // trashed frame beside the live Sub.
  const std::string small = lib.frame("Small");
  const std::string sub = lib.frame("Sub", small);
  const std::string gone = lib.frame("Gone", small);
  const char* titles[] = {"b", "B", "\xc3\xa9", "a", "E", ""};
  Strings trash;
  for (int i = 0; i < 90; ++i) {
    ItemSpec s;
    // Items 0 to 2 go to Small, 3 and 4 to Sub, 5 and 6 to Gone, and the other 83 to the inbox.
    // That gives one frame with few of the view's items and one with nearly all, the two cases in
    // which a different way through the keys pays.
    s.frame_id = i < 3 ? small : i < 5 ? sub : i < 7 ? gone : lib.inbox();
    // Six titles repeat over 90 items, so each is shared by 15, and b and B fall together once
    // lower-cased.
    s.title = titles[i % 6];
    // Sizes are 0, 100 and 200, thirty items each, so the order by size rests mostly on how ties
    // are settled.
    s.file_size = (i % 3) * 100;
    s.mime_type = i % 4 == 0 ? "image/jpeg" : "IMAGE/PNG";
    s.width = 100 + i % 3;  // portrait, square and landscape beside the height
    s.height = 101;
    s.legacy = i % 7 == 0;
    if (i % 3 == 1) s.source_url = "https://example.com/";
    // The division puts four items in a row on the same minute: items 0 to 3 share 00:00 and items
    // 4 to 7 share 00:01.
    s.captured_at = fmt::format("2025-01-01T00:{:02}:00Z", i / 4);
    std::string id = lib.add(s).id;
    // This picks 1, 6, 11 and so on up to 86, which is 18 items. Number 1 lies in Small and number
    // 6 in Gone, so the small frames have trashed items as well.
    if (i % 5 == 1) trash.push_back(id);
  }
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 30));
  // Comes after the items are trashed, so Gone then holds one item trashed by itself and one that
  // was not.
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 30));

  // The first filter stays empty; the others use only facets that the keys carry, alone or in
  // pairs, so no tag or text condition forces a read of the rows.
  std::vector<NibbetFilter> filters(5);
  filters[1].mime_types = {"image/jpeg"};
  filters[2].orientation = "portrait";
  filters[3].mime_types = {"image/png"};
  filters[3].orientation = "landscape";
  filters[4].source_kind = "local";
  filters[4].orientation = "landscape";
  auto expect_all = [&](const std::string& step) {
    for (const NibbetFilter& filter : filters) {
      for (const char* sort : {"name", "largest", "newest", "oldest"}) {
        for (bool trashed : {false, true}) {
          // Five scopes for each mix of filter, order and view: the whole view, then the inbox and
          // Small, each with and without descendants. With 5 filters, 4 orders and 2 views that
          // makes 200 lists in a pass.
          std::vector<PageScope> scopes = {
              {.trashed = trashed, .filter = filter, .sort_mode = sort}};
          for (const std::string& frame : {lib.inbox(), small}) {
            for (bool descendants : {false, true}) {
              scopes.push_back({.frame_id = frame,
                                .include_descendants = descendants,
                                .trashed = trashed,
                                .filter = filter,
                                .sort_mode = sort});
            }
          }
          for (const PageScope& scope : scopes) {
            auto ids = lib.core().list_nibbet_ids_at_revision(scope, {});
            ASSERT_TRUE(ids) << ids.error().message();
            ASSERT_EQ(*ids, defined_ids(lib, scope)) << step << ": " << describe(scope);
          }
        }
      }
    }
  };
  expect_all("with the groups");
  // Removes the counts by group while the keys stay whole. The triggers go first, since they hang
  // on items and assets and would outlive the table they write to. The second pass must give the
  // same lists with no counts to choose a plan by.
  lib.exec(
      "DROP TRIGGER nibbet_facet_counts_item_insert; DROP TRIGGER nibbet_facet_counts_item_delete; "
      "DROP TRIGGER nibbet_facet_counts_item_update; DROP TRIGGER "
      "nibbet_facet_counts_asset_insert; DROP TRIGGER nibbet_facet_counts_asset_delete; DROP "
      "TRIGGER nibbet_facet_counts_asset_update; DROP TABLE nibbet_facet_counts");
  expect_all("without the groups");
}

}  // namespace
}  // namespace nibbet
