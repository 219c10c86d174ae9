// A large library opened without the page query's derived structures (an
// upgrade from a build that had none) opens without building them; they are
// built afterwards in steps, and every read answers the defined form before,
// between and after the steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "nibbet/store/page_query.hpp"
#include "nibbet/store/palette_index.hpp"
#include "nibbet/store/schema.hpp"
#include "nibbet/store/sql_functions.hpp"
#include "nibbet/testing/library_fixture.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

using testing::defined_ids;
using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

// More items than an opening builds for at once.
constexpr int kItems = 5200;

// The page query's indexes of earlier versions, and how many of them are
// there.
constexpr const char* kEarlierIndexes =
    "CREATE INDEX idx_nibbets_trashed_deleted ON nibbets(deleted_at, id) WHERE deleted_at IS NOT "
    "NULL; CREATE INDEX idx_nibbets_trashed_date ON nibbets(captured_at, id) WHERE deleted_at IS "
    "NOT NULL; CREATE INDEX idx_asset_palette_colors_lab ON asset_palette_colors(l, a, lab_b, "
    "coverage, asset_id); CREATE INDEX idx_nibbets_active_frame ON nibbets(deleted_at, frame_id, "
    "asset_id)";
constexpr const char* kEarlierIndexesLeft =
    "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_nibbets_trashed_deleted', "
    "'idx_nibbets_trashed_date', 'idx_asset_palette_colors_lab', 'idx_nibbets_active_frame')";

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

// Every scope read through `core` (the library's own by default) gives the
// defined form's page, total and ids.
void expect_defined(const Library& lib, const std::string& frame, const std::string& step,
                    const NibbetCore* core = nullptr) {
  const NibbetCore& reader = core != nullptr ? *core : lib.core();
  for (const PageScope& scope : scopes(frame)) {
    Strings expected = defined_ids(lib, scope);
    auto page = reader.list_nibbet_page_snapshot(scope, {.offset = 3, .limit = 50});
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->total, expected.size()) << step << " " << json::dump(to_json(scope.filter));
    Strings ids;
    for (const Nibbet& n : page->items) ids.push_back(n.id);
    Strings window(expected.begin() + std::min<std::size_t>(3, expected.size()),
                   expected.begin() + std::min<std::size_t>(53, expected.size()));
    ASSERT_EQ(ids, window) << step << " " << json::dump(to_json(scope.filter));
    auto all = reader.list_nibbet_ids_at_revision(scope, {});
    ASSERT_TRUE(all);
    ASSERT_EQ(*all, expected) << step;
  }
}

// A library of more items than an opening builds for, as an earlier build
// left it: a few items of ours, then many plain rows, then a few more of
// ours, one of them holding the asset of the first. Answers its frame.
std::string make_large(Library& lib) {
  const std::string travel = lib.frame("Travel");
  std::optional<std::string> first;
  auto put = [&](int i, bool shared) {
    ItemSpec s;
    s.frame_id = i % 2 || shared ? travel : lib.inbox();
    s.title = fmt::format("Harbor \xc3\x89t\xc3\xa9 {}", i);
    s.mime_type = i % 3 ? "image/jpeg" : "image/png";
    s.palette = {{0x33, 0x66, 0xCC, 0.5}};
    s.file_size = 100 * i;
    s.width = 100 + 50 * (i % 3);
    if (i % 2 == 0) s.tags = {"blue"};
    if (shared) s.share_asset_of = first;
    Nibbet n = lib.add(s);
    if (!first) first = n.id;
  };
  for (int i = 0; i < 6; ++i) put(i, false);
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
  // Opened without them, as the next start would.
  lib.reopen();
  for (int i = 6; i < 9; ++i) put(i, i == 8);
  return travel;
}

TEST(LibraryQueryBuild, LargeLibraryOpensWithoutThemAndBuildsThemInSteps) {
  Library lib;
  const std::string travel = make_large(lib);

  // Indexes of an earlier version, which the building replaces or drops.
  lib.exec(kEarlierIndexes);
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
  EXPECT_EQ(lib.count(kEarlierIndexesLeft), 0);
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

// A small library opening with the indexes of an earlier version gets
// today's in their place, and the colour index no longer made dropped.
TEST(LibraryQueryBuild, EarlierIndexesAreReplacedAtOpening) {
  Library lib;
  lib.exec("DROP INDEX idx_nibbets_trash_deleted; DROP INDEX idx_nibbets_trash_date;");
  lib.exec(kEarlierIndexes);
  lib.reopen();
  EXPECT_EQ(lib.count(kEarlierIndexesLeft), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sqlite_master WHERE name IN "
                      "('idx_nibbets_trash_deleted', 'idx_nibbets_trash_date')"),
            2);
}

// The kept tables' rows, groups counted as none being the same as groups
// absent; in the order they are built.
constexpr std::pair<const char*, const char*> kKept[] = {
    {"nibbet_facet_counts",
     "SELECT * FROM nibbet_facet_counts WHERE items <> 0 ORDER BY frame_id, trashed, mime, "
     "orientation, sourced"},
    {"nibbet_tag_counts",
     "SELECT * FROM nibbet_tag_counts WHERE items <> 0 ORDER BY tag_id, frame_id, trashed"},
    {"nibbet_tag_order",
     "SELECT * FROM nibbet_tag_order ORDER BY tag_id, trashed, captured_at, id"},
    {"nibbet_sort_keys", "SELECT * FROM nibbet_sort_keys ORDER BY item"},
};

// Each kept table as the steps and the writes between them left it equals
// what the one-transaction build makes of the library as it is now.
void expect_as_built_at_once(const Library& lib, const std::string& when) {
  auto conn = lib.core().conn();
  ASSERT_TRUE(conn);
  std::vector<Strings> kept;
  for (const auto& [table, sql] : kKept) {
    EXPECT_EQ(testing::rows(**conn, fmt::format("SELECT name FROM sqlite_master WHERE name = "
                                                "'{}_fill'",
                                                table)),
              Strings{})
        << when << ": " << table << " left unfinished";
    kept.push_back(testing::rows(**conn, sql));
    for (const std::string& trigger :
         testing::rows(**conn, fmt::format("SELECT name FROM main.sqlite_master WHERE type = "
                                           "'trigger' AND name LIKE '{}%'",
                                           table))) {
      ASSERT_TRUE((*conn)->execute("DROP TRIGGER " + trigger));
    }
    ASSERT_TRUE((*conn)->execute(fmt::format("DROP TABLE {}", table)));
  }
  ASSERT_TRUE(nibbets::ensure_query_indexes(**conn));
  for (std::size_t i = 0; i < std::size(kKept); ++i) {
    EXPECT_FALSE(kept[i].empty()) << kKept[i].first;
    EXPECT_EQ(kept[i], testing::rows(**conn, kKept[i].second)) << when << ": " << kKept[i].first;
  }
}

// Where a kept table's fill stands between two steps: the last item rowid
// passed, or none (not under way, or nothing passed yet).
std::optional<std::int64_t> fill_position(const Library& lib, std::string_view table) {
  if (std::none_of(std::begin(kKept), std::end(kKept),
                   [&](const auto& kept) { return table == kept.first; })) {
    return std::nullopt;
  }
  auto conn = lib.core().conn();
  auto filling = (*conn)->query_int64(
      fmt::format("SELECT count(*) FROM main.sqlite_master WHERE name = '{}_fill'", table));
  if (!filling || filling->value_or(0) == 0) return std::nullopt;
  auto after = (*conn)->one_row(fmt::format("SELECT after FROM {}_fill", table));
  if (!after) return std::nullopt;
  return *after->optional_int64_at(0);
}

// Writes of every kind the kept tables follow, each on item row `r`.
struct Writes {
  std::string travel, inbox, blue, shared;
  int added = 0;

  std::vector<std::string> on(std::int64_t r, std::size_t kind) {
    switch (kind % 9) {
      case 0:
        return {
            fmt::format("UPDATE nibbets SET frame_id = CASE WHEN frame_id = '{0}' THEN '{1}' "
                        "ELSE '{0}' END WHERE rowid = {2}",
                        travel, inbox, r)};
      case 1:
        return {
            fmt::format("UPDATE nibbets SET deleted_at = CASE WHEN deleted_at IS NULL THEN "
                        "'2024-03-03T00:00:00Z' END WHERE rowid = {}",
                        r)};
      case 2:
        return {
            fmt::format("UPDATE nibbets SET mime_type = 'image/gif', width = {0} % 7 + 30, "
                        "height = 20, file_size = {0}, page_url = 'https://example.com/p' "
                        "WHERE rowid = {0}",
                        r)};
      case 3:
        return {
            fmt::format("UPDATE nibbets SET title = '\xc3\x89"
                        "cluse ' || {0} WHERE rowid = {0}",
                        r)};
      case 4:
        return {
            fmt::format("INSERT OR IGNORE INTO nibbet_tags (nibbet_id, tag_id) SELECT id, '{}' "
                        "FROM nibbets WHERE rowid = {}",
                        blue, r)};
      case 5:
        return {fmt::format(
            "DELETE FROM nibbet_tags WHERE nibbet_id = (SELECT id FROM nibbets WHERE rowid = {})",
            r)};
      case 6:
        return {fmt::format("DELETE FROM nibbets WHERE rowid = {}", r)};
      case 7:
        // The asset of an item the fill passed first and one it reaches last.
        return {
            fmt::format("UPDATE assets SET mime_type = CASE WHEN mime_type = 'image/webp' "
                        "THEN 'image/png' ELSE 'image/webp' END, width = {} % 5 + 10, height "
                        "= 40 WHERE id = '{}'",
                        r, shared)};
      default: {
        // A new item, past every one the fill knew of.
        ++added;
        const std::string id = fmt::format("late-{}", added);
        return {fmt::format("INSERT INTO nibbets (id, frame_id, title, original_path, "
                            "thumbnail_path, mime_type, width, height, captured_at, created_at, "
                            "updated_at) VALUES ('{}', '{}', 'late {}', 'o', 't', 'image/png', 5, "
                            "9, '2021-01-01T00:00:00Z', 'x', 'x')",
                            id, travel, added),
                fmt::format("INSERT INTO nibbet_tags (nibbet_id, tag_id) VALUES ('{}', '{}')", id,
                            blue)};
      }
    }
  }
};

Writes writes_for(const Library& lib, const std::string& travel) {
  Writes w{.travel = travel, .inbox = lib.inbox()};
  w.blue = *lib.text("SELECT id FROM tags WHERE name = ?1", "blue");
  w.shared =
      *lib.text("SELECT asset_id FROM nibbets WHERE title = ?1", "Harbor \xc3\x89t\xc3\xa9 8");
  return w;
}

// Filled in steps, with writes between them on items on both sides of the
// fill's position from a handle without our SQL functions and from another
// core: each kept table ends as the one-transaction build makes it, and
// until then answers nothing (every read, here and in a core opened
// mid-fill, gives the defined form).
TEST(LibraryQueryBuild, KeptTablesFilledInStepsEndAsBuiltAtOnce) {
  Library lib;
  const std::string travel = make_large(lib);
  Writes writes = writes_for(lib, travel);
  db::Connection plain = testing::open_raw(lib.root() / "nibbet.db");
  std::optional<NibbetCore> other;
  std::map<std::string, int> written;  // per table, writes on each side of its position
  std::size_t kind = 0;
  auto built = lib.core().build_query_structures([&](const nibbets::BuildStep& step) {
    std::optional<std::int64_t> after = fill_position(lib, step.structure);
    if (!after) return;
    if (!other) {
      auto opened = NibbetCore::from_paths(AppPaths(lib.root()));
      ASSERT_TRUE(opened) << opened.error().message();
      other.emplace(std::move(*opened));
    }
    const std::int64_t shift = kind % 3;
    for (std::int64_t r : {*after - shift, *after + 1 + shift}) {
      for (const std::string& sql : writes.on(r, kind++)) {
        if (kind % 2 == 0) {
          ASSERT_TRUE(plain.execute(sql)) << sql;
        } else {
          auto conn = other->conn();
          ASSERT_TRUE((*conn)->execute(sql)) << sql;
        }
      }
    }
    // Read at two points of each table's fill.
    const int seen = ++written[step.structure];
    if (seen == 1 || seen == 3) {
      const std::string when = fmt::format("{} filled to {}", step.structure, *after);
      expect_defined(lib, travel, when);
      expect_defined(lib, travel, when + ", read by the other core", &*other);
    }
  });
  ASSERT_TRUE(built) << built.error().message();
  for (const auto& [table, sql] : kKept) EXPECT_GE(written[table], 2) << table;
  expect_defined(lib, travel, "built");
  expect_defined(lib, travel, "built, read by the other core", &*other);
  expect_as_built_at_once(lib, "built in steps");
}

// A fill stopped between its steps (the process gone) goes on from where
// it stopped: at the next building of a large library, or within the
// opening once the library is small.
TEST(LibraryQueryBuild, AnUnfinishedFillGoesOnAfterReopening) {
  Library lib;
  const std::string travel = make_large(lib);
  Writes writes = writes_for(lib, travel);
  // Steps until `table` is filled part of the way.
  auto stop_within = [&](std::string_view table) -> std::int64_t {
    {
      auto conn = lib.core().conn();
      nibbets::BuildCursor cursor;
      int filled = 0;
      for (;;) {
        auto step = nibbets::build_query_structure_step(**conn, cursor);
        EXPECT_TRUE(step) << step.error().message();
        if (!step || !*step) break;
        if ((*step)->structure == table && (*step)->items_filled > 0 && ++filled == 3) break;
      }
    }
    auto at = fill_position(lib, table);
    EXPECT_TRUE(at) << table;
    return at.value_or(0);
  };
  for (const auto& [table, sql] : kKept) {
    std::int64_t after = stop_within(table);
    {
      db::Connection plain = testing::open_raw(lib.root() / "nibbet.db");
      for (std::size_t kind = 0; kind < 9; ++kind) {
        for (std::int64_t r : {after, after + 1}) {
          for (const std::string& query :
               writes.on(r - 1 + static_cast<std::int64_t>(kind) % 3, kind)) {
            ASSERT_TRUE(plain.execute(query)) << query;
          }
        }
      }
    }
    lib.reopen();
    EXPECT_EQ(fill_position(lib, table), std::optional<std::int64_t>{after}) << table;
    expect_defined(lib, travel, fmt::format("{} stopped at {}", table, after));
  }
  ASSERT_TRUE(lib.core().build_query_structures());
  expect_defined(lib, travel, "built");
  expect_as_built_at_once(lib, "gone on at the next building");

  // Stopped again, then the library made small: the opening ends the fill.
  strip_derived(lib);
  lib.reopen();
  std::int64_t after = stop_within("nibbet_sort_keys");
  lib.exec(fmt::format("DELETE FROM nibbets WHERE rowid > {} AND rowid % 10 <> 0", after + 3));
  lib.exec(
      fmt::format("UPDATE nibbets SET title = 'Z\xc3\xa9ro ' || rowid WHERE rowid <= {}", after));
  lib.reopen();
  EXPECT_EQ(fill_position(lib, "nibbet_sort_keys"), std::nullopt);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sqlite_master WHERE name = 'nibbet_sort_keys_fill'"),
            0);
  expect_defined(lib, travel, "ended by the opening");
  expect_as_built_at_once(lib, "ended by the opening");
}

}  // namespace
}  // namespace nibbet
