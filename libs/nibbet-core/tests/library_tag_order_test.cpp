// A page of one or several tags in a date order is read from entries per
// tag in that order that SQLite keeps itself; every writer, ours or a plain connection, must leave
// them what a fresh build holds, and every page of a tag, however deep and
// in whichever order, must equal the defined one. Tags are found by their
// lower-cased name as the defined form finds them.

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "nibbet/store/page_query.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::defined_ids;
using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

std::string describe(const PageScope& scope) {
  return fmt::format("frame {} descendants {} trashed {} sort {} filter {}",
                     scope.frame_id.value_or("(all)"), scope.include_descendants, scope.trashed,
                     scope.sort_mode.value_or(""), json::dump(to_json(scope.filter)));
}

// The pages of `scope` give the defined total and ids: the whole list, the
// first page, pages deep in it (`deeper`, further ones) and one past its
// end; and select-all.
void expect_pages(const Library& lib, const PageScope& scope, const std::string& step,
                  bool deeper = false) {
  const Strings expected = defined_ids(lib, scope);
  std::vector<PageWindow> windows = {
      PageWindow{.limit = 1000}, PageWindow{.limit = 5}, PageWindow{.offset = 3, .limit = 4},
      PageWindow{.offset = 31, .limit = 6}, PageWindow{.offset = 60, .limit = 30}};
  if (deeper) {
    windows.push_back({.offset = 45, .limit = 10});
    windows.push_back({.offset = 90, .limit = 20});
  }
  for (PageWindow window : windows) {
    auto page = lib.core().list_nibbet_page_snapshot(scope, window);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->total, expected.size()) << step << ": " << describe(scope);
    Strings ids;
    for (const Nibbet& n : page->items) ids.push_back(n.id);
    auto at = [&](std::uint64_t i) {
      return expected.begin() + static_cast<std::ptrdiff_t>(std::min(i, expected.size()));
    };
    ASSERT_EQ(ids, Strings(at(window.offset), at(window.offset + window.limit)))
        << step << ": " << describe(scope) << " offset " << window.offset;
  }
  auto all = lib.core().list_nibbet_ids_at_revision(scope, {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(*all, expected) << step << ": " << describe(scope);
}

// Every view of the tags (the library, a frame alone and with its
// subframes, the trash) in every order.
void expect_tag_views(const Library& lib, const Strings& frames, const Strings& tags,
                      const std::string& step, bool deeper = false) {
  NibbetFilter filter;
  filter.tags = tags;
  std::vector<PageScope> scopes;
  for (bool trashed : {false, true}) {
    for (const char* sort : {"newest", "oldest", "name", "largest"}) {
      scopes.push_back({.trashed = trashed, .filter = filter, .sort_mode = sort});
      for (const std::string& frame : frames) {
        for (bool descendants : {false, true}) {
          scopes.push_back({.frame_id = frame,
                            .include_descendants = descendants,
                            .trashed = trashed,
                            .filter = filter,
                            .sort_mode = sort});
        }
      }
    }
  }
  scopes.push_back({.trashed = true, .filter = filter});  // the trash's own order
  for (const PageScope& scope : scopes) {
    if (scope.frame_id && !lib.core().get_frame(*scope.frame_id)) continue;
    expect_pages(lib, scope, step, deeper);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::vector<Strings> rows(const Library& lib, const std::string& sql) {
  auto conn = lib.core().conn();
  auto stmt = (*conn)->prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message();
  std::vector<Strings> out;
  if (!stmt) return out;
  while (*stmt->step()) {
    Strings row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (auto number = stmt->int64_at(i)) {
        row.push_back(std::to_string(*number));
      } else {
        row.push_back(stmt->optional_text_at(i).value_or(std::nullopt).value_or("NULL"));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

constexpr const char* kKept = "SELECT * FROM nibbet_tag_order ORDER BY 1, 2, 3, 4";
// The entries a build makes from the rows: one per item and tag row of it.
constexpr const char* kFresh =
    "SELECT t.tag_id, n.deleted_at IS NOT NULL, n.captured_at, n.id, n.frame_id FROM nibbet_tags "
    "t JOIN nibbets n ON n.id = t.nibbet_id ORDER BY 1, 2, 3, 4";

void drop_entries(const Library& lib) {
  auto conn = lib.core().conn();
  auto stmt = (*conn)->prepare(
      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'nibbet_tag_order_%'");
  ASSERT_TRUE(stmt);
  Strings triggers;
  while (*stmt->step()) triggers.push_back(*stmt->text_at(0));
  ASSERT_FALSE(triggers.empty());
  for (const std::string& t : triggers) ASSERT_TRUE((*conn)->execute("DROP TRIGGER " + t));
  ASSERT_TRUE((*conn)->execute("DROP TABLE nibbet_tag_order"));
}

// Enough items of a common tag that a deep page skips many entries, spread
// over frames with shared dates, sizes, and titles in several cases and
// beyond ASCII; one item without an asset row.
struct Fixture {
  Library lib;
  std::string travel, beach, city;
  std::vector<Nibbet> items;

  Fixture() {
    travel = lib.frame("Travel");
    beach = lib.frame("Beach", travel);
    city = lib.frame("City");
    const std::string frames[] = {travel, beach, city, lib.inbox(), beach};
    const char* titles[] = {"alpha", "Beta", "\xc3\x89t\xc3\xa9", "delta", "", "Alpha"};
    for (int i = 0; i < 80; ++i) {
      ItemSpec s;
      s.frame_id = frames[i % 5];
      s.title = fmt::format("{} {:02}", titles[i % 6], (i * 7) % 13);
      if (i % 11 == 0) s.title.reset();
      s.file_size = 1000 + (i * 37) % 9 * 100;
      if (i % 4 == 0) s.captured_at = "2025-06-01T00:00:00Z";
      s.legacy = i == 9;
      if (i % 5 != 1) s.tags.push_back("sun");
      if (i % 3 == 0) s.tags.push_back("Sea");
      if (i == 5 || i == 22) s.tags.push_back("rare");
      items.push_back(lib.add(s));
    }
  }
  Strings frames() const { return {travel, beach, city}; }
  const std::string& id(int i) const { return items[static_cast<std::size_t>(i)].id; }
};

TEST(LibraryTagOrder, EntriesFollowEveryWriter) {
  Fixture fx;
  Library& lib = fx.lib;
  auto opened = NibbetCore::from_paths(AppPaths(lib.root()));
  ASSERT_TRUE(opened) << opened.error().message();
  const NibbetCore& other = *opened;
  // A plain connection: no function of ours, foreign keys off.
  auto plain = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_TRUE(plain->execute("PRAGMA busy_timeout = 5000"));
  auto sql = [&](const std::string& statement) {
    auto s = plain->execute(statement);
    ASSERT_TRUE(s) << s.error().message() << " in " << statement;
  };
  auto tag_id = [&](const char* name) {
    return lib.text("SELECT id FROM tags WHERE name = ?1", name).value_or("");
  };
  auto asset_of = [&](int i) { return *fx.items[static_cast<std::size_t>(i)].asset_id; };

  struct Step {
    const char* what;
    std::function<void()> write;
  };
  const Step steps[] = {
      {"opened", [] {}},
      {"tags set",
       [&] {
         ASSERT_TRUE(other.set_nibbet_tags(fx.id(1), {"sun", "rare"}));
         ASSERT_TRUE(other.set_nibbet_tags(fx.id(2), {}));
       }},
      {"items trashed",
       [&] {
         ASSERT_TRUE(
             other.delete_nibbets_with_policy({fx.id(0), fx.id(3), fx.id(4), fx.id(5)}, 30));
       }},
      {"item restored", [&] { ASSERT_TRUE(other.restore_nibbet(fx.id(4))); }},
      {"item moved", [&] { ASSERT_TRUE(other.move_nibbet_to_frame(fx.id(6), fx.city)); }},
      {"frame trashed", [&] { ASSERT_TRUE(other.delete_frame_with_policy(fx.beach, 30)); }},
      {"frame restored", [&] { ASSERT_TRUE(other.restore_frame(fx.beach)); }},
      {"membership added",
       [&] { ASSERT_TRUE(other.add_existing_nibbet_to_frame(fx.id(8), fx.city)); }},
      {"title written by us",
       [&] {
         lib.exec(
             fmt::format("UPDATE nibbets SET title = '\xc3\x84pfel' WHERE id = '{}'", fx.id(10)));
       }},
      {"titles written without our lower-casing",
       [&] {
         sql(fmt::format("UPDATE nibbets SET title = '\xc3\x96l' WHERE id = '{}'", fx.id(12)));
         sql(fmt::format("UPDATE nibbets SET title = 'ZULU' WHERE id = '{}'", fx.id(13)));
       }},
      {"date changed",
       [&] {
         sql(fmt::format("UPDATE nibbets SET captured_at = '2020-01-01T00:00:00Z' WHERE id = '{}'",
                         fx.id(15)));
       }},
      {"trash time changed",
       [&] {
         sql(fmt::format("UPDATE nibbets SET deleted_at = '2030-01-01T00:00:00Z' WHERE id = '{}'",
                         fx.id(0)));
       }},
      {"sizes changed",
       [&] {
         sql(fmt::format("UPDATE assets SET file_size = 99999 WHERE id = '{}'", asset_of(18)));
         sql(fmt::format("UPDATE nibbets SET file_size = 5 WHERE id = '{}'", fx.id(9)));
         sql(fmt::format("UPDATE nibbets SET asset_id = '{}' WHERE id = '{}'", asset_of(19),
                         fx.id(17)));
       }},
      {"asset row removed",
       [&] { sql(fmt::format("DELETE FROM assets WHERE id = '{}'", asset_of(20))); }},
      {"tag rows rewritten",
       [&] {
         sql(fmt::format(
             "UPDATE nibbet_tags SET nibbet_id = '{}' WHERE nibbet_id = '{}' AND tag_id "
             "= '{}'",
             fx.id(1), fx.id(21), tag_id("Sea")));
         sql(
             fmt::format("UPDATE nibbet_tags SET tag_id = '{}' WHERE nibbet_id = '{}' AND tag_id = "
                         "'{}'",
                         tag_id("rare"), fx.id(24), tag_id("sun")));
         sql(fmt::format("INSERT INTO nibbet_tags (nibbet_id, tag_id) VALUES ('{}', '{}')",
                         fx.id(25), tag_id("Sea")));
         sql(fmt::format("DELETE FROM nibbet_tags WHERE nibbet_id = '{}'", fx.id(26)));
       }},
      {"item renamed",
       [&] { sql(fmt::format("UPDATE nibbets SET id = 'renamed' WHERE id = '{}'", fx.id(28))); }},
      {"item deleted with its tags left",
       [&] { sql(fmt::format("DELETE FROM nibbets WHERE id = '{}'", fx.id(30))); }},
      {"item written again under that id",
       [&] {
         sql(fmt::format(
             "INSERT INTO nibbets (id, frame_id, title, original_path, thumbnail_path, "
             "captured_at, created_at, updated_at) VALUES ('{}', '{}', 'again', 'o', 't', "
             "'2026-01-01T00:00:00Z', 'x', 'x')",
             fx.id(30), fx.city));
       }},
      {"item deleted by us",
       [&] { lib.exec(fmt::format("DELETE FROM nibbets WHERE id = '{}'", fx.id(32))); }},
      {"a second tag of the same name",
       [&] {
         sql("INSERT INTO tags (id, name, created_at) VALUES ('upper-sun', 'SUN', 'x')");
         sql(
             fmt::format("INSERT INTO nibbet_tags (nibbet_id, tag_id) VALUES ('{}', 'upper-sun'), "
                         "('{}', 'upper-sun')",
                         fx.id(34), fx.id(36)));
       }},
      {"that tag deleted", [&] { sql("DELETE FROM tags WHERE id = 'upper-sun'"); }},
      {"tag deleted through its rows",
       [&] {
         ASSERT_TRUE(plain->execute("PRAGMA foreign_keys = ON"));
         sql(fmt::format("DELETE FROM tags WHERE id = '{}'", tag_id("rare")));
       }},
      {"trash emptied",
       [&] {
         ASSERT_TRUE(other.delete_nibbet_with_policy(fx.id(40), 30));
         ASSERT_TRUE(other.empty_trash());
       }},
      {"frame deleted", [&] { ASSERT_TRUE(other.hard_delete_frame(fx.travel)); }},
  };
  for (const Step& step : steps) {
    step.write();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(rows(lib, kKept), rows(lib, kFresh)) << step.what;
    for (const Strings& tags : {Strings{"sun"}, Strings{"SEA"}, Strings{"rare"},
                                Strings{"sun", "Sea "}, Strings{"rare", "sea", "sun"}}) {
      expect_tag_views(lib, fx.frames(), tags, step.what);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // A build from nothing holds what the triggers kept.
  const std::vector<Strings> kept = rows(lib, kKept);
  drop_entries(lib);
  lib.reopen();
  EXPECT_EQ(rows(lib, kKept), kept);
  expect_tag_views(lib, fx.frames(), {"sun"}, "rebuilt");
}

TEST(LibraryTagOrder, MissingEntriesAnswerThroughThePlainFormAndAreBuiltAtOpening) {
  Fixture fx;
  Library& lib = fx.lib;
  drop_entries(lib);
  ASSERT_TRUE(lib.core().set_nibbet_tags(fx.id(3), {"sun"}));
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(fx.id(2), 30));
  lib.add({.frame_id = fx.city, .title = "while missing", .tags = {"sun"}});
  expect_tag_views(lib, fx.frames(), {"sun"}, "missing");
  lib.reopen();
  EXPECT_EQ(rows(lib, kKept), rows(lib, kFresh));
  expect_tag_views(lib, fx.frames(), {"sun"}, "rebuilt");
}

// A page of one tag in the name and size orders is read from the kept keys:
// the order's keys walked with the tag probed on each, or the tag's items
// found and sorted on their keys, whichever reads less for the window. A
// common tag, one of a quarter of the items and a rare one, with deep
// windows and every id, in every view: each way must give the defined
// pages, through ties of names and sizes, names beyond ASCII, items without
// an asset row, the trash and a frame in it.
TEST(LibraryTagOrder, KeptOrdersProbeOrSortTheTag) {
  Library lib;
  const std::string travel = lib.frame("Travel");
  const std::string beach = lib.frame("Beach", travel);
  const std::string city = lib.frame("City");
  const std::string gone = lib.frame("Gone");
  const std::string frames[] = {travel, beach, city, lib.inbox(), gone};
  const char* titles[] = {"alpha", "Beta", "\xc3\x89t\xc3\xa9", "delta", "", "Alpha", "beta"};
  Strings trash;
  for (int i = 0; i < 240; ++i) {
    ItemSpec s;
    s.frame_id = frames[i % 5];
    s.title = fmt::format("{} {:02}", titles[i % 7], (i * 7) % 17);
    if (i % 13 == 0) s.title.reset();
    s.file_size = 1000 + (i * 37) % 11 * 100;
    s.legacy = i % 19 == 0;
    if (i % 3 != 0) s.tags.push_back("sun");
    if (i % 4 == 1) s.tags.push_back("Mid");
    if (i % 40 == 7) s.tags.push_back("rare");
    const Nibbet n = lib.add(s);
    if (i % 17 == 0) trash.push_back(n.id);
  }
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy(trash, 10));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 10));
  for (const char* tag : {"sun", "mid", "rare"}) {
    expect_tag_views(lib, {travel, beach, city}, {tag}, tag, true);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Tag names against filter values: a name matches when its lower-casing is
// the value, in any case and spelling (the Kelvin sign is a K), whether the
// value is short enough to spell out every case or long, beyond ASCII, or
// named by several tags at once.
TEST(LibraryTagOrder, TagsAreFoundByTheirLowerCasedName) {
  Library lib;
  const std::string frame = lib.frame("Frame");
  const char* names[] = {"Key",
                         "\xe2\x84\xaa"
                         "ey",
                         "\xe2\x84\xaa"
                         "iwi",
                         "LongTagName",
                         "longTagNamed",
                         "\xc3\x89t\xc3\xa9",
                         "Tag1500",
                         "Tag15000",
                         "a b",
                         "sun",
                         "SUN",
                         "abcdef\x7fGh",
                         "abcdeg"};
  std::int64_t n = 0;
  for (const char* name : names) {
    lib.exec(fmt::format("INSERT INTO tags (id, name, created_at) VALUES ('tag-{}', '{}', 'x')", n,
                         name));
    ++n;
  }
  std::vector<Nibbet> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back(lib.add({.frame_id = i % 2 == 0 ? frame : "", .title = fmt::format("t{}", i)}));
    for (std::int64_t t = 0; t < n; ++t) {
      if ((i + t) % 3 == 0 || (t * 5 + i) % 7 == 0) {
        lib.exec(fmt::format("INSERT INTO nibbet_tags (nibbet_id, tag_id) VALUES ('{}', 'tag-{}')",
                             items.back().id, t));
      }
    }
  }
  for (const char* value : {"key", "KEY ", "kiwi", "Kiwi",
                            "\xe2\x84\xaa"
                            "IWI",
                            "longtagname", "LONGTAGNAMED", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89",
                            "tag1500", "TAG15000", "tag150", " a b ", "Sun", "abcdef\x7fgh",
                            "ABCDEF\x7fGH", "abcdeg", "missing"}) {
    NibbetFilter filter;
    filter.tags = {value};
    for (const std::optional<std::string>& in :
         {std::optional<std::string>{}, std::optional{frame}}) {
      for (const char* sort : {"newest", "name"}) {
        expect_pages(lib, {.frame_id = in, .filter = filter, .sort_mode = sort}, value);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace nibbet
