/*
 * Checks saved filters, kept as rows of smart_frames: which names and filters are refused and in
 * what order, how sort_order is handed out, what an update keeps, and how a stored filter that
 * cannot be read is reported. The first four tests each build a Library of their own and go
 * through its core, so no rows pass between them; the last calls the decoder directly. A row the
 * core itself would not write is put in with plain SQL.
 */
#include <gtest/gtest.h>

#include "nibbet/store/smart_frames.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::Library;

constexpr const char* kBadColor =
    "invalid input: Color requires uppercase #RRGGBB and an integer tolerance from 0 to 200";

NibbetFilter with_color(std::string hex, std::uint16_t tolerance) {
  NibbetFilter f;
  f.color = ColorFilter{std::move(hex), tolerance};
  return f;
}

TEST(LibrarySmartFrames, RefusesBadInputInCheckOrder) {
  Library lib;
  std::string long81(81, 'x');
  std::string greek80;
  // Alpha takes two bytes in UTF-8, so this name is 160 bytes long yet has 80 characters;
  // accepting it shows that the limit counts characters.
  for (int i = 0; i < 80; ++i) greek80 += "\u03b1";
  struct Case {
    const char* what;
    std::string name;
    NibbetFilter filter;
    std::optional<std::string> error;
  };
  // The blank name includes U+3000, so trimming reaches beyond ASCII spaces. One case has both a
  // blank name and a bad colour, and the colour's message must win.
  const Case cases[] = {
      {"blank", " \t\u3000", {}, "invalid input: Smart Frame name cannot be empty"},
      {"81 chars", long81, {}, "invalid input: Smart Frame name cannot exceed 80 characters"},
      {"80 non-Latin", greek80, {}, std::nullopt},
      {"lower-case hex", "ok", with_color("#aabbcc", 10), kBadColor},
      {"tolerance 201", "ok", with_color("#AABBCC", 201), kBadColor},
      {"short hex", "ok", with_color("#ABC", 0), kBadColor},
      {"colour before name", "  ", with_color("#abcdef", 1), kBadColor},
      {"good colour", "ok", with_color("#A0B1C2", 200), std::nullopt},
      // The page query refuses these later; storing them is fine.
      {"unknown words", "ok",
       [] {
         NibbetFilter f;
         f.orientation = "diagonal";
         f.source_kind = "web";
         f.min_width = -5;
         f.tags.assign(40, "t");
         return f;
       }(),
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto created = lib.core().create_smart_frame(c.name, c.filter);
    if (c.error) {
      ASSERT_FALSE(created) << c.what;
      EXPECT_EQ(created.error().message(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(created) << c.what << ": " << created.error().message();
    }
  }
  // Failed checks wrote nothing.
  EXPECT_EQ(lib.count("SELECT count(*) FROM smart_frames"), 3);
}

TEST(LibrarySmartFrames, SortOrderGrowsAndKeepsGaps) {
  Library lib;
  auto a = lib.core().create_smart_frame("  A  ", {});
  auto b = lib.core().create_smart_frame("A", {});
  auto c = lib.core().create_smart_frame("C", {});
  ASSERT_TRUE(a && b && c);
  // Names are trimmed before they are stored and need not be unique: the second one is also A.
  EXPECT_EQ(a->name, "A");
  EXPECT_EQ(a->sort_order, 0);
  EXPECT_EQ(b->sort_order, 1);
  EXPECT_EQ(c->sort_order, 2);

  // A new row takes the highest sort_order left plus one. With 0 and 1 left D gets 2; once B is
  // gone, 0 and 2 are left and E gets 3, so the gap at 1 stays open.
  ASSERT_TRUE(lib.core().delete_smart_frame(c->id));
  EXPECT_EQ(lib.core().create_smart_frame("D", {})->sort_order, 2);
  ASSERT_TRUE(lib.core().delete_smart_frame(b->id));
  EXPECT_EQ(lib.core().create_smart_frame("E", {})->sort_order, 3);

  auto listed = lib.core().list_smart_frames();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& s : *listed) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "D", "E"}));
}

TEST(LibrarySmartFrames, UpdateKeepsOrderAndCreationAndRoundTripsFilter) {
  Library lib;
  NibbetFilter filter = with_color("#112233", 40);
  filter.query = "cat";
  filter.tags = {"a", "b"};
  filter.has_notes = false;
  auto created = lib.core().create_smart_frame("First", {});
  ASSERT_TRUE(created);
  auto updated = lib.core().update_smart_frame(created->id, " Second ", filter);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->name, "Second");
  EXPECT_EQ(updated->sort_order, created->sort_order);
  EXPECT_EQ(updated->created_at, created->created_at);
  // Not strictly greater, since both calls may fall within one tick of the clock.
  EXPECT_GE(updated->updated_at, created->updated_at);

  auto listed = lib.core().list_smart_frames();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The listed row was decoded from storage, so this equality also covers the colour, query, tags
  // and the false has_notes, which must not come back as unset.
  EXPECT_EQ(listed->front(), *updated);
}

TEST(LibrarySmartFrames, MissingIdsAndUnreadableRows) {
  Library lib;
  EXPECT_EQ(lib.core().update_smart_frame("nope", "x", {}).error().message(),
            "Smart Frame was not found");
  EXPECT_EQ(lib.core().delete_smart_frame("nope").error().message(), "Smart Frame was not found");
  // A bad colour is refused before the missing id is noticed.
  EXPECT_EQ(lib.core().update_smart_frame("nope", "x", with_color("#zzzzzz", 1)).error().message(),
            kBadColor);

  auto good = lib.core().create_smart_frame("good", {});
  ASSERT_TRUE(good);
  lib.exec(
      "INSERT INTO smart_frames (id, name, filter_json, sort_order, created_at, updated_at) "
      "VALUES ('bad', 'bad', '{\"tags\": 5}', 9, 'x', 'x')");
  // One unreadable row fails the whole listing, although the row named good could be read.
  auto listed = lib.core().list_smart_frames();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(
      listed.error().message().starts_with("invalid input: Smart Frame filter is invalid: "))
      << listed.error().message();
  // Updating the row repairs the listing.
  ASSERT_TRUE(lib.core().update_smart_frame("bad", "fixed", {}));
  EXPECT_EQ(lib.core().list_smart_frames()->size(), 2u);
}

TEST(LibrarySmartFrames, DecodeRefusesTrailingText) {
  // Space around the JSON is allowed. The key Query with a capital is ignored, so the filter stays
  // at its defaults.
  auto ok = smart_frames::decode_smart_frame("i", "n", " {\"Query\": 1} \n", 0, "c", "u");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->filter, NibbetFilter{});
  auto bad = smart_frames::decode_smart_frame("i", "n", "{} x", 0, "c", "u");
  ASSERT_FALSE(bad);
  // text() lacks the "invalid input: " that message() puts in front when the listing reports the
  // same error.
  EXPECT_TRUE(bad.error().text().starts_with("Smart Frame filter is invalid: "));
}

}  // namespace
}  // namespace nibbet
