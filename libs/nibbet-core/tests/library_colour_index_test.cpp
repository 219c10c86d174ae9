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
