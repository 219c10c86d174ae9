// The kept set of colours the colour filter reads: the same answers as the
// filter's defined form through every change of palettes, assets and items,
// written from a second handle on the library too; made and filled at
// opening; and answers as right where it could not be made.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "nibbet/store/page_query.hpp"
#include "nibbet/store/palette_index.hpp"
#include "nibbet/store/palette_jobs.hpp"
#include "nibbet/testing/library_fixture.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

NibbetFilter colour(const std::string& hex, std::uint16_t tolerance) {
  NibbetFilter filter;
  filter.color = ColorFilter{hex, tolerance};
  return filter;
}

// The ids of the defined statement, newest first.
Strings defined_ids(const Library& lib, const NibbetFilter& filter, bool trashed) {
  return testing::defined_ids(lib, {.trashed = trashed, .filter = filter});
}

// Every colour filter of `filters`, in and out of the trash, gives the
// defined form's ids, through the list of ids and through pages.
void expect_defined(const Library& lib, const std::vector<NibbetFilter>& filters,
                    const std::string& when) {
  for (const NibbetFilter& filter : filters) {
    for (bool trashed : {false, true}) {
      Strings expected = defined_ids(lib, filter, trashed);
      const PageScope scope{.trashed = trashed, .filter = filter};
      auto ids = lib.core().list_nibbet_ids_at_revision(scope, {});
      ASSERT_TRUE(ids) << ids.error().message();
      EXPECT_EQ(*ids, expected) << when << ": " << filter.color->hex << " trashed " << trashed;
      auto page = lib.core().list_nibbet_page_snapshot(scope, {.limit = 200});
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(page->total, expected.size()) << when;
    }
  }
}

// The kept colours, and those the defined form's palette conditions accept.
Strings kept_colours(const Library& lib) {
  auto conn = lib.core().conn();
  return testing::rows(**conn,
                       "SELECT asset_id, rank, l, a, lab_b FROM palette_search_colors ORDER BY 1, "
                       "2");
}
Strings matchable_colours(const Library& lib) {
  auto conn = lib.core().conn();
  return testing::rows(
      **conn,
      "SELECT c.asset_id, c.rank, c.l, c.a, c.lab_b FROM asset_palette_colors c, asset_palettes "
      "p, assets s WHERE p.asset_id = c.asset_id AND s.id = c.asset_id AND p.status = 'ready' AND "
      "p.algorithm_version = 1 AND p.source_sha256 = COALESCE(s.sha256, '') AND c.coverage >= "
      "0.01 ORDER BY 1, 2");
}

PaletteColor palette_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b, double coverage) {
  auto lab = palette::rgb_lab(r, g, b);
  return PaletteColor{
      .r = r, .g = g, .b = b, .l = lab.l, .a = lab.a, .lab_b = lab.b, .coverage = coverage};
}

const std::vector<NibbetFilter> kFilters = {colour("#FF0000", 40), colour("#0000FF", 40),
                                            colour("#00FF00", 200)};

// Each step writes through a second handle on the library, as the browser
// helper does, and the first handle's answers follow.
TEST(LibraryColourIndex, FollowsEveryWriteOfPalettesAssetsAndItems) {
  Library lib;
  std::string travel = lib.frame("Travel");
  auto item = [&](std::vector<testing::PaletteEntry> palette, std::string frame = {}) {
    ItemSpec s;
    s.frame_id = std::move(frame);
    s.palette = std::move(palette);
    return lib.add(s);
  };
  Nibbet plain = item({});  // no palette yet
  Nibbet red = item({{255, 0, 0, 0.7}, {0, 0, 255, 0.3}}, travel);
  Nibbet blue = item({{0, 0, 250, 1.0}});
  ItemSpec shared;
  shared.frame_id = travel;
  shared.share_asset_of = blue.id;
  Nibbet blue_too = lib.add(shared);
  ItemSpec legacy;
  legacy.legacy = true;
  lib.add(legacy);
  const std::string plain_asset = *plain.asset_id, red_asset = *red.asset_id;
  const std::string blue_asset = *blue.asset_id;

  auto other = NibbetCore::from_paths(AppPaths(lib.root()));
  ASSERT_TRUE(other) << other.error().message();
  auto sql = [&](std::string text) {
    return [&, text] {
      auto conn = other->conn();
      auto s = (*conn)->execute(text);
      ASSERT_TRUE(s) << s.error().message() << " in " << text;
    };
  };
  auto publish = [&](std::string asset, std::string sha, std::vector<PaletteColor> colours) {
    return [&, asset, sha, colours] {
      auto conn = other->conn();
      ASSERT_TRUE(palette_jobs::publish(**conn, asset, sha, colours));
    };
  };
  const std::string plain_sha = *plain.sha256, red_sha = *red.sha256;
  const auto green = palette::rgb_lab(0, 255, 0);
  struct Step {
    const char* what;
    std::function<void()> write;
  };
  const Step steps[] = {
      {"opened", [] {}},
      {"a first palette", publish(plain_asset, plain_sha, {palette_colour(250, 5, 5, 1.0)})},
      {"the palette computed again with other colours",
       publish(plain_asset, plain_sha,
               {palette_colour(0, 0, 255, 0.6), palette_colour(0, 255, 0, 0.4)})},
      {"an empty palette", publish(plain_asset, plain_sha, {})},
      {"the asset's bytes change",
       sql("UPDATE assets SET sha256 = 'changed' WHERE id = '" + red_asset + "'")},
      {"and come back",
       sql("UPDATE assets SET sha256 = '" + red_sha + "' WHERE id = '" + red_asset + "'")},
      {"the palette claimed again",
       sql("UPDATE asset_palettes SET status = 'processing' WHERE asset_id = '" + red_asset + "'")},
      {"the attempt failed",
       sql("UPDATE asset_palettes SET status = 'failed' WHERE asset_id = '" + red_asset + "'")},
      {"ready again",
       sql("UPDATE asset_palettes SET status = 'ready' WHERE asset_id = '" + red_asset + "'")},
      {"another algorithm's palette",
       sql("UPDATE asset_palettes SET algorithm_version = 2 WHERE asset_id = '" + red_asset + "'")},
      {"the current algorithm's again",
       sql("UPDATE asset_palettes SET algorithm_version = 1 WHERE asset_id = '" + red_asset + "'")},
      {"a colour covers too little",
       sql("UPDATE asset_palette_colors SET coverage = 0.005 WHERE asset_id = '" + red_asset +
           "' AND rank = 0")},
      {"a colour moves to green",
       sql(fmt::format("UPDATE asset_palette_colors SET l = {:.17g}, a = {:.17g}, lab_b = {:.17g}, "
                       "coverage = 0.5 WHERE asset_id = '{}' AND rank = 1",
                       green.l, green.a, green.b, red_asset))},
      {"a colour row goes",
       sql("DELETE FROM asset_palette_colors WHERE asset_id = '" + blue_asset + "'")},
      {"colours come back", publish(blue_asset, *blue.sha256, {palette_colour(0, 0, 250, 1.0)})},
      {"the palette row goes",
       sql("DELETE FROM asset_palettes WHERE asset_id = '" + red_asset + "'")},
      {"a palette of an asset without a hash",
       [&] {
         sql("UPDATE assets SET sha256 = NULL WHERE id = '" + red_asset + "'")();
         publish(red_asset, "", {palette_colour(255, 0, 0, 1.0)})();
       }},
      {"one of two items of an asset trashed",
       [&] { ASSERT_TRUE(other->delete_nibbet_with_policy(blue.id, 30)); }},
      {"moved to another frame",
       [&] { ASSERT_TRUE(other->move_nibbet_to_frame(red.id, lib.inbox())); }},
      {"a frame trashed", [&] { ASSERT_TRUE(other->delete_frame_with_policy(travel, 30)); }},
      {"the frame restored", [&] { ASSERT_TRUE(other->restore_frame(travel)); }},
      {"the item restored", [&] { ASSERT_TRUE(other->restore_nibbet(blue.id)); }},
      {"every item of an asset deleted for good",
       [&] { ASSERT_TRUE(other->delete_nibbet_everywhere(blue.id)); }},
  };
  for (const Step& step : steps) {
    step.write();
    EXPECT_EQ(kept_colours(lib), matchable_colours(lib)) << step.what;
    expect_defined(lib, kFilters, step.what);
  }
  // The library's own check finds nothing wrong with the kept rows.
  {
    auto conn = lib.core().conn();
    EXPECT_EQ(testing::rows(**conn, "PRAGMA integrity_check"), Strings{"ok"});
  }
  // The steps reached both sides of every test of the palette.
  EXPECT_EQ(lib.count("SELECT count(*) FROM asset_palettes WHERE asset_id = '" + blue_asset + "'"),
            0);
  EXPECT_FALSE(defined_ids(lib, colour("#FF0000", 40), false).empty());
}

// Colours near the edges of the sphere and of the cells: the cells read
// must hold every colour within the distance.
TEST(LibraryColourIndex, FindsColoursAtTheEdgesOfTheCellsAndTheSphere) {
  Library lib;
  const std::vector<NibbetFilter> filters = {colour("#3366CC", 80), colour("#FFFFFF", 200),
                                             colour("#000000", 150), colour("#FF00FF", 5),
                                             colour("#808080", 0)};
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<std::array<double, 3>> points;
  const double n = nibbets::kPaletteCellsPerUnit;
  for (const NibbetFilter& f : filters) {
    auto lab = *f.color->lab();
    double r = f.color->tolerance / 1000.0;
    for (int i = 0; i < 60; ++i) {
      // Half of them level in `lab_b`, where they reach furthest in the
      // other two.
      double x = unit(rng), y = unit(rng), z = i % 4 < 2 ? 0.0 : unit(rng);
      double len = std::sqrt(x * x + y * y + z * z);
      if (len == 0) continue;
      double scale = r * (i % 2 == 0 ? 1 - 1e-9 : 1 + 1e-9) / len;
      std::array<double, 3> p{lab.l + x * scale, lab.a + y * scale, lab.b + z * scale};
      // On the edges of a cell in lightness or in green-red.
      if (i % 5 == 1) p[0] = std::round(p[0] * n) / n;
      if (i % 5 == 2) p[1] = std::round((p[1] + 0.5) * n) / n - 0.5;
      p[0] = std::clamp(p[0], 0.0, 1.0);
      points.push_back(p);
    }
    points.push_back({lab.l, lab.a, lab.b});
  }
  // One colour to an item, so that each colour decides its item.
  for (const auto& p : points) {
    ItemSpec s;
    s.palette = {{1, 2, 3, 0.5}};
    std::string asset = *lib.add(s).asset_id;
    lib.exec(
        fmt::format("UPDATE asset_palette_colors SET l = {:.17g}, a = {:.17g}, lab_b = "
                    "{:.17g} WHERE asset_id = '{}'",
                    p[0], p[1], p[2], asset));
  }
  EXPECT_EQ(kept_colours(lib), matchable_colours(lib));
  expect_defined(lib, filters, "edges");
}

Strings schema_of(const Library& lib) {
  auto conn = lib.core().conn();
  return testing::rows(**conn,
                       "SELECT type, name, sql FROM sqlite_master WHERE name LIKE "
                       "'palette_search_colors%' OR name = 'idx_nibbets_asset_scope' ORDER BY 2");
}

TEST(LibraryColourIndex, MadeAndFilledAtOpening) {
  Library lib;
  ItemSpec s;
  s.palette = {{255, 0, 0, 1.0}};
  lib.add(s);
  const Strings made = schema_of(lib);
  const auto& objects = nibbets::palette_search_objects();
  // A library of an earlier version, without any of it; written meanwhile.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    if (it->type == "trigger") lib.exec("DROP TRIGGER " + it->name);
  }
  lib.exec("DROP TABLE palette_search_colors; DROP INDEX idx_nibbets_asset_scope");
  s.palette = {{0, 0, 255, 1.0}, {255, 10, 10, 0.5}};
  lib.add(s);
  lib.reopen();
  EXPECT_EQ(schema_of(lib), made);
  EXPECT_EQ(kept_colours(lib), matchable_colours(lib));
  expect_defined(lib, kFilters, "filled at opening");

  // One trigger missing or different: all made again, the rows refilled.
  lib.exec("DROP TRIGGER palette_search_colors_asset_update");
  lib.exec("DELETE FROM palette_search_colors");
  lib.reopen();
  EXPECT_EQ(schema_of(lib), made);
  EXPECT_EQ(kept_colours(lib), matchable_colours(lib));
  lib.exec("UPDATE assets SET sha256 = sha256 || 'changed'");
  EXPECT_EQ(kept_colours(lib), Strings{});
  expect_defined(lib, kFilters, "made again");

  // An opening that finds everything in place writes nothing.
  auto watch = testing::open_raw(lib.root() / "nibbet.db");
  auto version = [&] { return testing::rows(watch, "PRAGMA data_version"); };
  Strings before = version();
  lib.reopen();
  EXPECT_EQ(version(), before);
}

// The kept rows as the table holds them, whatever this connection's
// stand-in hides.
Strings stored_rows(const Library& lib) {
  auto conn = lib.core().conn();
  return testing::rows(**conn, "SELECT * FROM main.palette_search_colors ORDER BY 5, 6");
}

// A library whose index was lost (as an earlier version left it), with
// this connection reading the stand-in, as the opening of a large one
// leaves it; `assets` items with palettes in ids spread over the fill.
void fill_fixture(Library& lib, int assets) {
  lib.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) INSERT INTO "
      "assets (id, original_path, thumbnail_path, sha256, created_at, updated_at) SELECT "
      "printf('%04x', i * 40503 % 65536), 'o', 't', 'h' || i, 'x', 'x' FROM n; INSERT INTO "
      "nibbets (id, frame_id, asset_id, original_path, thumbnail_path, captured_at, created_at, "
      "updated_at, deleted_at) SELECT 'n' || id, '{1}', id, 'o', 't', printf('2020-01-01T%s', "
      "id), 'x', 'x', CASE WHEN sha256 LIKE '%7' THEN '2024-01-01T00:00:00Z' END FROM assets; "
      "INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, "
      "updated_at) SELECT id, CASE WHEN sha256 LIKE '%3' THEN 2 ELSE 1 END, CASE WHEN sha256 LIKE "
      "'%5' THEN 'stale' ELSE sha256 END, CASE WHEN sha256 LIKE '%9' THEN 'pending' ELSE 'ready' "
      "END, 'x' FROM assets; WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM r WHERE "
      "k < 2) INSERT INTO asset_palette_colors (asset_id, rank, r, g, b, l, a, lab_b, coverage) "
      "SELECT id, k, 1, 2, 3, (assets.rowid * 37 + k * 11) % 101 / 100.0, ((assets.rowid * 53 + "
      "k * 7) % 81 - 40) / 100.0, ((assets.rowid * 29 + k) % 81 - 40) / 100.0, CASE WHEN "
      "(assets.rowid + k) % 11 = 0 THEN 0.005 ELSE 0.3 END FROM assets, r",
      assets, lib.inbox()));
  for (const auto& object : nibbets::palette_search_objects()) {
    if (object.type == "trigger") lib.exec("DROP TRIGGER " + object.name);
  }
  lib.exec("DROP TABLE palette_search_colors");
  auto conn = lib.core().conn();
  ASSERT_TRUE(nibbets::add_palette_stand_in(**conn));
}

std::optional<std::int64_t> fill_step(const Library& lib) {
  auto conn = lib.core().conn();
  auto step = nibbets::fill_palette_index_step(**conn);
  EXPECT_TRUE(step) << step.error().message();
  return step ? *step : std::nullopt;
}

bool whole(const NibbetCore& core) {
  auto conn = core.conn();
  return *nibbets::palette_index_whole(**conn);
}

// What the one-transaction build makes of the library as it is now.
Strings built_at_once(const Library& lib) {
  lib.exec("DROP TRIGGER palette_search_colors_asset_delete");
  auto conn = lib.core().conn();
  EXPECT_TRUE(nibbets::ensure_palette_index(**conn));
  return testing::rows(**conn, "SELECT * FROM main.palette_search_colors ORDER BY 5, 6");
}

const std::vector<NibbetFilter> kWideFilters = {colour("#FF0000", 200), colour("#336699", 150),
                                                colour("#FFFFFF", 120), colour("#000000", 200)};

// Filled a batch of assets per transaction, with every colour filter
// answering the defined form between the steps, while another handle
// (and this one, through the stand-in) writes on both sides of the part
// filled so far.
TEST(LibraryColourIndex, FilledInStepsAsTheWholeBuildMakesIt) {
  Library lib;
  auto other = NibbetCore::from_paths(AppPaths(lib.root()));
  ASSERT_TRUE(other) << other.error().message();
  fill_fixture(lib, 1800);
  ASSERT_FALSE(whole(lib.core()));
  auto sql = [&](const std::string& text) {
    auto conn = other->conn();
    auto s = (*conn)->execute(text);
    ASSERT_TRUE(s) << s.error().message() << " in " << text;
  };
  // Assets at the start, the middle and the end of the id order.
  const Strings spread = {"0001", "4f2a", "8000", "b6c3", "f000"};
  auto each = [&](const std::string& form) {
    for (const std::string& low : spread) {
      sql(fmt::format(fmt::runtime(form), fmt::format("(SELECT min(id) FROM assets WHERE id >= "
                                                      "'{}')",
                                                      low)));
    }
  };
  using Write = std::function<void()>;
  const std::vector<std::pair<const char*, Write>> writes = {
      {"palettes replaced",
       [&] {
         for (const std::string& low : spread) {
           auto conn = other->conn();
           auto asset = (*conn)->query_texts(
               "SELECT id FROM assets WHERE id >= ?1 AND id IN (SELECT asset_id FROM "
               "asset_palettes WHERE status = 'ready' AND algorithm_version = 1) ORDER BY id "
               "LIMIT 1",
               low);
           ASSERT_TRUE(asset && asset->size() == 1);
           auto sha = (*conn)->query_texts("SELECT sha256 FROM assets WHERE id = ?1", (*asset)[0]);
           ASSERT_TRUE(palette_jobs::publish(
               **conn, (*asset)[0], (*sha)[0],
               {palette_colour(250, 5, 5, 0.6), palette_colour(0, 0, 250, 0.4)}));
         }
       }},
      {"palettes removed", [&] { each("DELETE FROM asset_palettes WHERE asset_id = {}"); }},
      {"assets repaired",
       [&] {
         sql("UPDATE asset_palettes SET source_sha256 = (SELECT sha256 FROM assets WHERE id = "
             "asset_id) WHERE source_sha256 = 'stale' AND asset_id IN (SELECT id FROM assets "
             "WHERE id LIKE '%0' OR id LIKE '%f')");
       }},
      {"bytes changed", [&] { each("UPDATE assets SET sha256 = sha256 || 'x' WHERE id = {}"); }},
      {"colours moved",
       [&] {
         each(
             "UPDATE asset_palette_colors SET l = 0.62, a = 0.2, lab_b = 0.1 WHERE asset_id "
             "= {}");
       }},
      {"palettes added",
       [&] {
         sql("INSERT INTO assets (id, original_path, thumbnail_path, sha256, created_at, "
             "updated_at) VALUES ('0000', 'o', 't', 'new1', 'x', 'x'), ('zzzz', 'o', 't', "
             "'new2', 'x', 'x'), ('8000x', 'o', 't', 'new3', 'x', 'x')");
         sql("INSERT INTO nibbets (id, frame_id, asset_id, original_path, thumbnail_path, "
             "captured_at, created_at, updated_at) SELECT 'n' || id, (SELECT frame_id FROM "
             "nibbets LIMIT 1), id, 'o', 't', '2021-01-01T00:00:00Z', 'x', 'x' FROM assets WHERE "
             "sha256 LIKE 'new%'");
         sql("INSERT INTO asset_palettes (asset_id, algorithm_version, source_sha256, status, "
             "updated_at) SELECT id, 1, sha256, 'ready', 'x' FROM assets WHERE sha256 LIKE 'new%'");
         sql("INSERT INTO asset_palette_colors (asset_id, rank, r, g, b, l, a, lab_b, coverage) "
             "SELECT id, 0, 1, 2, 3, 0.6, 0.2, 0.1, 0.9 FROM assets WHERE sha256 LIKE 'new%'");
       }},
      {"a palette readied here, through the stand-in",
       [&] {
         lib.exec(
             "UPDATE asset_palettes SET status = 'ready' WHERE status = 'pending' AND "
             "asset_id IN (SELECT id FROM assets WHERE id LIKE '%1')");
       }},
      {"the trash emptied here",
       [&] {
         auto emptied = lib.core().empty_trash();
         ASSERT_TRUE(emptied) << emptied.error().message();
       }},
      {"assets deleted",
       [&] {
         each("DELETE FROM nibbets WHERE asset_id = {0}; DELETE FROM assets WHERE id = {0}");
       }},
  };
  expect_defined(lib, kWideFilters, "before the fill");
  std::size_t next = 0;
  std::int64_t last = 0;
  int steps = 0;
  while (std::optional<std::int64_t> filled = fill_step(lib)) {
    const std::string when = fmt::format("after step {}", ++steps);
    if (whole(lib.core())) {
      EXPECT_EQ(lib.count("SELECT count(*) FROM temp.sqlite_master WHERE name = "
                          "'palette_search_colors'"),
                0)
          << "the stand-in goes once filled";
      expect_defined(lib, kWideFilters, when);
      continue;
    }
    EXPECT_GE(*filled, last) << when;
    last = *filled;
    EXPECT_FALSE(whole(*other)) << when;
    for (int k = 0; k < 2 && next < writes.size(); ++k, ++next) {
      writes[next].second();
      expect_defined(lib, kWideFilters, when + ", " + writes[next].first);
    }
  }
  EXPECT_EQ(next, writes.size()) << "every write fell during the fill";
  EXPECT_TRUE(whole(lib.core()));
  EXPECT_TRUE(whole(*other));
  expect_defined(lib, kWideFilters, "filled");
  const Strings stepwise = stored_rows(lib);
  EXPECT_EQ(stepwise, built_at_once(lib));
  EXPECT_GT(stepwise.size(), 2000u);
}

// A fill stopped between its steps (the process gone) goes on where it
// stopped at the next building and ends as the whole build would; one
// found with its objects changed starts again.
TEST(LibraryColourIndex, AnUnfinishedFillGoesOnWhereItStopped) {
  Library lib;
  fill_fixture(lib, 1200);
  std::int64_t stopped = 0;
  {
    // Begun by a process that is gone before the end.
    db::Connection gone = testing::open_raw(lib.root() / "nibbet.db");
    ASSERT_EQ(*nibbets::fill_palette_index_step(gone), std::optional<std::int64_t>{0});
    stopped = nibbets::fill_palette_index_step(gone)->value_or(-1);
    ASSERT_GT(stopped, 0);
  }
  EXPECT_FALSE(whole(lib.core()));
  // Written meanwhile, ahead of the part filled.
  lib.exec("UPDATE asset_palette_colors SET l = 0.5 WHERE asset_id = (SELECT max(id) FROM assets)");
  expect_defined(lib, kWideFilters, "stopped");
  // The next building goes on from there.
  EXPECT_GT(fill_step(lib).value_or(-1), stopped);
  while (fill_step(lib)) {
  }
  const Strings stepwise = stored_rows(lib);
  EXPECT_EQ(stepwise, built_at_once(lib));

  // Begun, then a trigger lost: made again from the start.
  lib.exec("DROP TRIGGER palette_search_colors_color_update");
  lib.exec("CREATE TABLE palette_search_colors_fill(after TEXT NOT NULL, filled INTEGER NOT NULL)");
  lib.exec("INSERT INTO palette_search_colors_fill VALUES ('8000', 600)");
  ASSERT_EQ(fill_step(lib), std::optional<std::int64_t>{0});
  while (fill_step(lib)) {
  }
  EXPECT_EQ(stored_rows(lib), stepwise);
  EXPECT_TRUE(whole(lib.core()));
}

// Where the kept table cannot be made (here a foreign index holds its
// name), the opening goes on and the colour filter reads the palettes.
TEST(LibraryColourIndex, AnswersRightWithoutIt) {
  Library lib;
  ItemSpec s;
  s.palette = {{255, 0, 0, 1.0}};
  lib.add(s);
  for (const auto& object : nibbets::palette_search_objects()) {
    if (object.type == "trigger") lib.exec("DROP TRIGGER " + object.name);
  }
  lib.exec("DROP TABLE palette_search_colors");
  lib.exec("CREATE INDEX palette_search_colors ON assets(created_at)");
  lib.reopen();
  EXPECT_EQ(lib.count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                      "'palette_search_colors'"),
            0);
  expect_defined(lib, kFilters, "without the table");
  s.palette = {{250, 0, 0, 1.0}, {0, 0, 255, 0.5}};
  Nibbet added = lib.add(s);
  lib.exec("UPDATE asset_palettes SET status = 'pending' WHERE asset_id = '" + *added.asset_id +
           "'");
  s.palette = {{240, 0, 0, 1.0}};
  lib.add(s);
  expect_defined(lib, kFilters, "written without the table");
  EXPECT_EQ(lib.core().list_nibbet_ids_at_revision({.filter = kFilters[0]}, {})->size(), 2u);
}

}  // namespace
}  // namespace nibbet
