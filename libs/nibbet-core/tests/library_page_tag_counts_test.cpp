// The count of a one-tag scope comes from groups per tag, frame and trash
// state that SQLite keeps itself; every writer, ours or a plain connection,
// must leave them what the defined form counts, and a page of a common tag
// found by walking the date order must equal the one found from the tag.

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

// Well above the 28 items of the fixture and the few added later, so a window with this limit
// returns the whole list.
constexpr std::uint64_t kAll = 1000;

// One-tag filters (a tag on nearly every item, on half, on a few, one no
// item has, one given in another case and with spaces), and two tags, which
// the groups cannot count.
std::vector<NibbetFilter> tag_filters() {
  std::vector<NibbetFilter> out;
  for (Strings tags : {Strings{"every"}, Strings{"sun"}, Strings{"rare"}, Strings{"none such"},
                       Strings{"  SEA "}, Strings{"sun", "sea"}}) {
    NibbetFilter f;
    // The loop variable is a copy of the list's element, so moving out of it is allowed; elements
    // of an initializer list are const.
    f.tags = std::move(tags);
    out.push_back(std::move(f));
  }
  return out;
}

// Crosses each filter with both trash states and two sorts, first for the whole library, then for
// each frame with and without its descendants. With three frames that is 6 * 2 * 2 * (1 + 3 * 2) =
// 168 scopes, so a filter added above multiplies the reads made after every step.
std::vector<PageScope> tag_scopes(const Strings& frames) {
  std::vector<PageScope> out;
  for (const NibbetFilter& filter : tag_filters()) {
    for (bool trashed : {false, true}) {
      for (const char* sort : {"newest", "name"}) {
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
  return fmt::format("frame {} descendants {} trashed {} sort {} filter {}",
                     scope.frame_id.value_or("(all)"), scope.include_descendants, scope.trashed,
                     scope.sort_mode.value_or(""), json::dump(to_json(scope.filter)));
}

// Every tag scope gives the defined total and ids: the whole list (the
// tag's items sorted), a short page near the start (walked in order where
// the tag is common) and one further on; and select-all.
void expect_defined(const Library& lib, const Strings& frames, const std::string& step) {
  for (const PageScope& scope : tag_scopes(frames)) {
    // The frame list is fixed when the fixture is built, so after the step that hard-deletes
    // Travel it still names that frame; scopes of a frame that can't be found are passed over.
    if (scope.frame_id && !lib.core().get_frame(*scope.frame_id)) continue;
    const Strings expected = defined_ids(lib, scope);
    for (PageWindow window : {PageWindow{.limit = kAll}, PageWindow{.offset = 1, .limit = 2},
                              PageWindow{.offset = 9, .limit = 3}}) {
      auto page = lib.core().list_nibbet_page_snapshot(scope, window);
      ASSERT_TRUE(page) << page.error().message();
      ASSERT_EQ(page->total, expected.size()) << step << ": " << describe(scope);
      Strings ids;
      for (const Nibbet& n : page->items) ids.push_back(n.id);
      // Clamps to the end, so a window reaching past the list expects a short or empty page. With
      // 2 expected ids, offset 1 and limit 2 give positions 1 to 2, one id; offset 9 gives end to
      // end, none.
      auto at = [&](std::uint64_t i) {
        return expected.begin() + static_cast<std::ptrdiff_t>(std::min(i, expected.size()));
      };
      ASSERT_EQ(ids, Strings(at(window.offset), at(window.offset + window.limit)))
          << step << ": " << describe(scope) << " offset " << window.offset;
    }
    auto all = lib.core().list_nibbet_ids_at_revision(scope, {});
    ASSERT_TRUE(all);
    ASSERT_EQ(*all, expected) << step << ": " << describe(scope);
  }
}

// A group whose count fell to 0 may stay as a row where a fresh build has none, so zero groups are
// left out; the fixed order lets two results be compared as plain vectors.
constexpr const char* kGroups =
    "SELECT tag_id, frame_id, trashed, items FROM nibbet_tag_counts WHERE items <> 0 ORDER BY 1, "
    "2, 3";

// Reads exactly four columns, as kGroups selects, and turns a NULL into the text "NULL". The check
// on the statement is an EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<Strings> rows(const Library& lib, const std::string& sql) {
  auto conn = lib.core().conn();
  auto stmt = (*conn)->prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message();
  std::vector<Strings> out;
  while (*stmt->step()) {
    Strings row;
    for (int i = 0; i < 4; ++i) {
      row.push_back(stmt->optional_text_at(i).value_or(std::nullopt).value_or("NULL"));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Returns the library to a state without groups. The names are collected before anything is
// dropped, since each drop changes the sqlite_master table being read. Triggers go before the
// table: SQLite keeps a trigger on another table when the table it writes to is dropped, and later
// writes would then fail. A change in the number of triggers must be followed in the expected 6.
void drop_groups(const Library& lib) {
  auto conn = lib.core().conn();
  auto stmt = (*conn)->prepare(
      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'nibbet_tag_counts_%'");
  ASSERT_TRUE(stmt);
  Strings triggers;
  while (*stmt->step()) triggers.push_back(*stmt->text_at(0));
  ASSERT_EQ(triggers.size(), 6u);
  for (const std::string& t : triggers) ASSERT_TRUE((*conn)->execute("DROP TRIGGER " + t));
  ASSERT_TRUE((*conn)->execute("DROP TABLE nibbet_tag_counts"));
}

struct Fixture {
  Library lib;
  std::string travel, beach, city;
  std::vector<Nibbet> items;

  Fixture() {
    travel = lib.frame("Travel");
    beach = lib.frame("Beach", travel);
    city = lib.frame("City");
    const std::string frames[] = {travel, beach, city, lib.inbox()};
    for (int i = 0; i < 28; ++i) {
      ItemSpec s;
      s.frame_id = frames[i % 4];
      // (i * 7) % 28 takes only the values 0, 7, 14 and 21, one for each frame, so the seven items
      // of a frame share a title and the name sort has to settle ties.
      s.title = fmt::format("item {:02}", (i * 7) % 28);
      // Of the 28 items, 27 get "every", 14 get "sun", 9 get "Sea" and 2 get "rare"; item 27 loses
      // its tags again and stays untagged.
      s.tags = {"every"};
      if (i % 2 == 0) s.tags.push_back("sun");
      if (i % 3 == 0) s.tags.push_back("Sea");
      if (i == 5 || i == 22) s.tags.push_back("rare");
      if (i == 27) s.tags = {};
      items.push_back(lib.add(s));
    }
  }
  Strings frames() const { return {travel, beach, city}; }
  // The ids are those returned at creation, so id(14) and id(16) still give the old id after a
  // step renames or deletes the row.
  const std::string& id(int i) const { return items[static_cast<std::size_t>(i)].id; }
};

TEST(LibraryPageTagCounts, CountsFollowEveryWriter) {
  Fixture fx;
  Library& lib = fx.lib;
  // Another process writes through the store; a plain connection (no
  // function of ours, foreign keys off) writes rows directly.
  auto opened = NibbetCore::from_paths(AppPaths(lib.root()));
  ASSERT_TRUE(opened) << opened.error().message();
  const NibbetCore& other = *opened;
  auto plain = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
  ASSERT_TRUE(plain) << plain.error().message();
  auto sql = [&](const std::string& statement) {
    auto s = plain->execute(statement);
    ASSERT_TRUE(s) << s.error().message() << " in " << statement;
  };
  auto tag_id = [&](const char* name) {
    return lib.text("SELECT id FROM tags WHERE name = ?1", name).value_or("");
  };

  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The steps run in this order on one library and build on each other: an item is trashed before
  // it is restored, and Beach is moved under City before Travel is deleted.
  const Step steps[] = {
      {"opened", [] {}},
      {"tags set",
       [&] {
         ASSERT_TRUE(other.set_nibbet_tags(fx.id(1), {"sun", "rare"}));
         ASSERT_TRUE(other.set_nibbet_tags(fx.id(2), {}));
       }},
      {"items trashed",
       [&] {
         ASSERT_TRUE(other.delete_nibbets_with_policy({fx.id(0), fx.id(4), fx.id(5)}, 30));
       }},
      {"item restored", [&] { ASSERT_TRUE(other.restore_nibbet(fx.id(4))); }},
      {"item moved", [&] { ASSERT_TRUE(other.move_nibbet_to_frame(fx.id(6), fx.city)); }},
      {"frame trashed", [&] { ASSERT_TRUE(other.delete_frame_with_policy(fx.beach, 30)); }},
      {"frame restored", [&] { ASSERT_TRUE(other.restore_frame(fx.beach)); }},
      {"subframe moved", [&] { ASSERT_TRUE(other.move_frame(fx.beach, fx.city, 0)); }},
      {"membership added",
       [&] { ASSERT_TRUE(other.add_existing_nibbet_to_frame(fx.id(8), fx.city)); }},
      {"item imported with tags",
       [&] {
         lib.add({.frame_id = fx.beach, .title = "late", .tags = {"sun", "rare"}});
       }},
      {"trash time changed",
       [&] {
         // Item 0 is still in the trash from an earlier step, so only its date there changes and
         // its groups must keep their counts.
         sql(fmt::format("UPDATE nibbets SET deleted_at = '2030-01-01T00:00:00Z' WHERE id = '{}'",
                         fx.id(0)));
       }},
      {"tag rows rewritten",
       [&] {
         // Item 10 is in City (10 % 4 = 2) and item 27 in the inbox (27 % 4 = 3), so one "sun"
         // moves between frames without either item's row being written.
         sql(fmt::format(
             "UPDATE nibbet_tags SET nibbet_id = '{}' WHERE nibbet_id = '{}' AND tag_id "
             "= '{}'",
             fx.id(27), fx.id(10), tag_id("sun")));
         sql(
             fmt::format("UPDATE nibbet_tags SET tag_id = '{}' WHERE nibbet_id = '{}' AND tag_id = "
                         "'{}'",
                         tag_id("rare"), fx.id(12), tag_id("sun")));
         sql(fmt::format("INSERT INTO nibbet_tags (nibbet_id, tag_id) VALUES ('{}', '{}')",
                         fx.id(13), tag_id("Sea")));
       }},
      {"item renamed",
       [&] { sql(fmt::format("UPDATE nibbets SET id = 'renamed' WHERE id = '{}'", fx.id(14))); }},
      {"item deleted with its tags left",
       [&] { sql(fmt::format("DELETE FROM nibbets WHERE id = '{}'", fx.id(16))); }},
      {"item written again under that id",
       [&] {
         // The tag rows left by the previous step find an item again, now in City instead of
         // Travel.
         sql(fmt::format(
             "INSERT INTO nibbets (id, frame_id, title, original_path, thumbnail_path, "
             "captured_at, created_at, updated_at) VALUES ('{}', '{}', 'again', 'o', 't', "
             "'2026-01-01T00:00:00Z', 'x', 'x')",
             fx.id(16), fx.city));
       }},
      {"a second tag of the same name",
       [&] {
         sql("INSERT INTO tags (id, name, created_at) VALUES ('upper-sun', 'SUN', 'x')");
         // Item 18 already has "sun" and item 19 does not. Adding up the groups of both tags would
         // count item 18 twice.
         sql(
             fmt::format("INSERT INTO nibbet_tags (nibbet_id, tag_id) VALUES ('{}', 'upper-sun'), "
                         "('{}', 'upper-sun')",
                         fx.id(18), fx.id(19)));
       }},
      {"that tag deleted", [&] { sql("DELETE FROM tags WHERE id = 'upper-sun'"); }},
      {"tag deleted through its rows",
       [&] {
         ASSERT_TRUE(plain->execute("PRAGMA foreign_keys = ON"));
         sql(fmt::format("DELETE FROM tags WHERE id = '{}'", tag_id("rare")));
       }},
      {"trash emptied",
       [&] {
         ASSERT_TRUE(other.delete_nibbet_with_policy(fx.id(20), 30));
         ASSERT_TRUE(other.empty_trash());
       }},
      {"frame deleted", [&] { ASSERT_TRUE(other.hard_delete_frame(fx.travel)); }},
  };
  for (const Step& step : steps) {
    step.write();
    expect_defined(lib, fx.frames(), step.what);
    // A failed ASSERT in a helper or lambda only leaves that function, so the loop checks here;
    // otherwise later steps would run on a broken state and be blamed for it.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The groups kept through the writes are the ones an opening builds
  // (orphaned tag rows counted alike on both sides).
  std::vector<Strings> kept = rows(lib, kGroups);
  // Two empty results would compare equal and prove nothing.
  EXPECT_FALSE(kept.empty());
  drop_groups(lib);
  lib.reopen();
  EXPECT_EQ(rows(lib, kGroups), kept);
}

TEST(LibraryPageTagCounts, MissingGroupsCountByVisitingAndAreBuiltAtOpening) {
  Fixture fx;
  Library& lib = fx.lib;
  drop_groups(lib);
  // No trigger records these two writes, so the groups built at the next opening must take them
  // from the rows themselves.
  ASSERT_TRUE(lib.core().set_nibbet_tags(fx.id(3), {"sun"}));
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(fx.id(2), 30));
  expect_defined(lib, fx.frames(), "missing");
  lib.reopen();
  // Shows that the groups exist again; the reads below would also be right by visiting the items.
  EXPECT_FALSE(rows(lib, kGroups).empty());
  expect_defined(lib, fx.frames(), "rebuilt");
}

}  // namespace
}  // namespace nibbet
