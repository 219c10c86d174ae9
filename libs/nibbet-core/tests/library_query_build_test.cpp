// A large library opened without the page query's derived structures (an
// upgrade from a build that had none) opens without building them; they are
// built afterwards in steps, and every read answers the defined form before,
// between and after the steps.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "nibbet/store/page_query.hpp"
#include "nibbet/store/palette_index.hpp"
#include "nibbet/store/schema.hpp"
#include "nibbet/store/sql_functions.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::defined_ids;
using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

// More items than an opening builds for at once.
constexpr int kItems = 5200;

// Every derived structure: what the migrations alone do not make.
void strip_derived(const Library& lib) {
  auto conn = lib.core().conn();
  ASSERT_TRUE(conn);
  auto fresh = db::Connection::open(":memory:", kOpenFlags);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(nibbets::register_sql_functions(*fresh));
  ASSERT_TRUE(schema::run_migrations(*fresh));
  auto names = [](db::Connection& c, const char* type) {
    Strings out;
    auto stmt =
        c.prepare(fmt::format("SELECT name FROM main.sqlite_master WHERE type = '{}' AND "
                              "name NOT LIKE 'sqlite%' ORDER BY name",
                              type));
    while (*stmt->step()) out.push_back(*stmt->text_at(0));
    return out;
  };
  for (const char* type : {"trigger", "table", "index"}) {
    Strings base = names(*fresh, type);
    for (const std::string& name : names(**conn, type)) {
      if (std::find(base.begin(), base.end(), name) != base.end()) continue;
      std::string kind = type == std::string("trigger") ? "TRIGGER"
                         : type == std::string("table") ? "TABLE"
                                                        : "INDEX";
      ASSERT_TRUE((*conn)->execute(fmt::format("DROP {} IF EXISTS \"{}\"", kind, name)));
    }
  }
}

std::int64_t derived_count(const Library& lib) {
  return lib.count(
      "SELECT count(*) FROM main.sqlite_master WHERE name IN ('nibbet_facet_counts', "
      "'nibbet_tag_counts', 'nibbet_search', 'palette_search_colors', 'nibbet_sort_keys', "
      "'idx_nibbets_frame_date', 'idx_nibbets_active_date')");
}

std::vector<PageScope> scopes(const std::string& frame) {
  std::vector<PageScope> out;
  std::vector<NibbetFilter> filters(7);
  filters[1].query = "harbor";
  filters[2].color = ColorFilter{"#3366CC", 80};
  filters[3].mime_types = {"image/jpeg"};
  filters[4].query = "zz";
  filters[5].min_file_size = 100;  // the kept sizes lead once built
  filters[5].max_file_size = 300;
  filters[6].tags = {"blue"};  // counted by the tag groups once built
  for (const char* sort : {"newest", "name", "largest"}) {
    for (const NibbetFilter& f : filters) {
      out.push_back({.filter = f, .sort_mode = sort});
      out.push_back({.frame_id = frame, .filter = f, .sort_mode = sort});
      out.push_back({.trashed = true, .filter = f, .sort_mode = sort});
    }
  }
  return out;
}

void expect_defined(const Library& lib, const std::string& frame, const std::string& step) {
  for (const PageScope& scope : scopes(frame)) {
    Strings expected = defined_ids(lib, scope);
    auto page = lib.core().list_nibbet_page_snapshot(scope, {.offset = 3, .limit = 50});
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->total, expected.size()) << step << " " << json::dump(to_json(scope.filter));
    Strings ids;
    for (const Nibbet& n : page->items) ids.push_back(n.id);
    Strings window(expected.begin() + std::min<std::size_t>(3, expected.size()),
                   expected.begin() + std::min<std::size_t>(53, expected.size()));
    ASSERT_EQ(ids, window) << step << " " << json::dump(to_json(scope.filter));
    auto all = lib.core().list_nibbet_ids_at_revision(scope, {});
    ASSERT_TRUE(all);
    ASSERT_EQ(*all, expected) << step;
  }
}

TEST(LibraryQueryBuild, LargeLibraryOpensWithoutThemAndBuildsThemInSteps) {
  Library lib;
  const std::string travel = lib.frame("Travel");
  for (int i = 0; i < 6; ++i) {
    ItemSpec s;
    s.frame_id = i % 2 ? travel : lib.inbox();
    s.title = fmt::format("Harbor \xc3\x89t\xc3\xa9 {}", i);
    s.mime_type = i % 3 ? "image/jpeg" : "image/png";
    s.palette = {{0x33, 0x66, 0xCC, 0.5}};
    s.file_size = 100 * i;
    if (i % 2 == 0) s.tags = {"blue"};
    lib.add(s);
  }
  strip_derived(lib);
  // Many plain rows, as an earlier build left them.
  lib.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO "
      "nibbets (id, frame_id, title, original_path, thumbnail_path, mime_type, file_size, "
      "captured_at, created_at, updated_at, deleted_at) SELECT 'old-' || i, CASE WHEN i % 3 = 0 "
      "THEN '{}' ELSE '{}' END, CASE WHEN i % 7 = 0 THEN 'old harbor ' || i ELSE 'Picture ' || (i "
      "* 37 % 1000) END, 'o', 't', 'image/jpeg', i * 13 % 5000, printf('2020-01-01T00:%02d:%02dZ', "
      "i / 60 % 60, i % 60), 'x', 'x', CASE WHEN i % 50 = 0 THEN '2024-01-01T00:00:00Z' END FROM "
      "n",
      kItems, travel, lib.inbox()));
  lib.exec(
      "INSERT INTO nibbet_tags (nibbet_id, tag_id) SELECT id, (SELECT id FROM tags WHERE name = "
      "'blue') FROM nibbets WHERE id LIKE 'old-%' AND rowid % 5 = 0");

  auto watcher = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
  ASSERT_TRUE(watcher);
  auto version = [&] { return watcher->query_int64("PRAGMA data_version")->value_or(-1); };
  std::int64_t before = version();
  lib.reopen();
  EXPECT_EQ(version(), before) << "the opening builds nothing";
  EXPECT_EQ(derived_count(lib), 0);
  expect_defined(lib, travel, "opened without");

  // Writes while they are missing.
  lib.add({.frame_id = travel, .title = "harbor late"});
  lib.exec("UPDATE nibbets SET deleted_at = '2024-02-02T00:00:00Z' WHERE id = 'old-7'");
  expect_defined(lib, travel, "written without");

  Strings steps;
  int checked = 0;
  // Another process that opens the library while the colours are filled.
  std::optional<NibbetCore> second;
  const PageScope by_colour{.filter = {.color = ColorFilter{"#3366CC", 80}}};
  auto built = lib.core().build_query_structures([&](const nibbets::BuildStep& step) {
    steps.push_back(step.structure);
    if (step.structure == "palette_search_colors" && !second) {
      auto opened = NibbetCore::from_paths(AppPaths(lib.root()));
      ASSERT_TRUE(opened) << opened.error().message();
      second.emplace(std::move(*opened));
      {
        auto conn = second->conn();
        EXPECT_FALSE(*nibbets::palette_index_whole(**conn)) << "whole only once filled";
      }
      EXPECT_EQ(*second->list_nibbet_ids_at_revision(by_colour, {}), defined_ids(lib, by_colour));
    }
    // Between the steps the library is free: reads and writes go on.
    if (checked++ % 3 == 0) {
      lib.exec(fmt::format("UPDATE nibbets SET title = 'Harbor step {}' WHERE id = 'old-{}'",
                           checked, 14 * checked));
      expect_defined(lib, travel, "after step " + step.structure);
    }
  });
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(derived_count(lib), 7);
  for (const char* name : {"nibbet_facet_counts", "nibbet_tag_counts", "nibbet_sort_keys",
                           "palette_search_colors", "nibbet_search"}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), name), steps.end()) << name;
  }
  // The search index is filled in several batches.
  EXPECT_GE(std::count(steps.begin(), steps.end(), "nibbet_search"), 3);
  // Items edited between the steps after their batch went by are stale
  // again (the search tests them one by one); another pass indexes them.
  EXPECT_LT(lib.count("SELECT count(*) FROM nibbet_search_stale"), 64);
  expect_defined(lib, travel, "built");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->list_nibbet_ids_at_revision(by_colour, {}), defined_ids(lib, by_colour));
  second.reset();
  ASSERT_TRUE(lib.core().build_query_structures());
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_search_stale"), 0);

  // Building again finds nothing to do, and the next opening writes nothing.
  steps.clear();
  ASSERT_TRUE(
      lib.core().build_query_structures([&](const auto& s) { steps.push_back(s.structure); }));
  EXPECT_TRUE(steps.empty());
  before = version();
  lib.reopen();
  EXPECT_EQ(version(), before);
  expect_defined(lib, travel, "reopened");
}

}  // namespace
}  // namespace nibbet
