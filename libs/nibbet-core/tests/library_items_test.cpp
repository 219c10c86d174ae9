/*
 * Checks the work on single items: cleaning titles and tags, reading, editing, tagging, moving,
 * copying into another frame, and counting by frame. The first tests call the helpers directly,
 * and the others each build a library of their own. Two rules run through them: ordinary reads and
 * edits reach an item only while it and its frame are both active, and a frame holds an asset at
 * most once, with trashed items counted. Several tests pass input that breaks two rules at once to
 * fix the order of the checks, or compare the library revision to show that nothing was written.
 */
#include <gtest/gtest.h>

#include "nibbet/store/nibbets.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

TEST(LibraryItemHelpers, NormalizeTitle) {
  std::string long200(200, 'a');
  std::string greek130;
  // Each beta takes 2 bytes in UTF-8, so this title has 130 characters in 260 bytes and tells a
  // limit in characters from one in bytes.
  for (int i = 0; i < 130; ++i) greek130 += "\u03b2";
  struct Case {
    std::optional<std::string> in;
    // Empty means no title, which is also what a title of nothing but white space becomes.
    std::optional<std::string> out;
  };
  // The limit is 120 characters with the ellipsis included: 200 letters become 119 and the
  // ellipsis, while exactly 120 pass unchanged. The Greek title is cut after 119 characters, which
  // is 238 bytes. Runs of white space shrink to one space, and U+3000 and U+00A0 count as white
  // space too.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"\u3000\n\t", std::nullopt},
      {"  two   words\nand\ta\u00a0tab  ", "two words and a tab"},
      {long200, std::string(119, 'a') + "\u2026"},
      {std::string(120, 'a'), std::string(120, 'a')},
      {greek130, greek130.substr(0, 119 * 2) + "\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nibbets::normalize_nibbet_title(c.in), c.out) << c.in.value_or("<none>");
  }
}

TEST(LibraryItemHelpers, NormalizeTags) {
  // Names are trimmed, blank ones are dropped, and of names that differ only in case the first
  // spelling stays. The accented pair shows that case is folded beyond ASCII.
  auto kept = nibbets::normalize_tags(
      {" Red", "red", "RED ", "", "blue", "\u00c9t\u00c9", "\u00e9t\u00e9"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (Strings{"Red", "blue", "\u00c9t\u00c9"}));

  Strings many;
  // The names t0 to t32 are 33 different tags, one over the limit.
  for (int i = 0; i < 33; ++i) many.push_back("t" + std::to_string(i));
  EXPECT_EQ(nibbets::normalize_tags(many).error().message(),
            "invalid input: a Nibbet can have at most 32 tags");
  // This leaves t0 to t31, exactly 32, so the list can pass only if the T0 added next is taken as
  // a repeat of t0.
  many.pop_back();
  many.push_back("T0");  // a repeat does not count
  EXPECT_TRUE(nibbets::normalize_tags(many));

  std::string long65(65, 'x');
  EXPECT_EQ(nibbets::normalize_tags({long65, long65}).error().message(),
            "invalid input: tag names must be 64 characters or fewer");
  // The walk stops at the long tag even when the count would also fail.
  Strings both = many;
  // Without the long tag the list holds t0 to t31 and "extra", 33 different names, which is too
  // many by itself.
  both.push_back("extra");
  both.insert(both.begin(), long65);
  EXPECT_EQ(nibbets::normalize_tags(both).error().message(),
            "invalid input: tag names must be 64 characters or fewer");
}

TEST(LibraryItemHelpers, UniqueIds) {
  // The repeats of x and y come after their first places, and those first places set the order of
  // the result.
  Strings ids{"x", "y", "x", "z", "y"};
  auto unique = nibbets::unique_nibbet_ids(ids);
  EXPECT_EQ(Strings(unique.begin(), unique.end()), (Strings{"x", "y", "z"}));
}

TEST(LibraryItems, ReadsByStateOfItemAndFrame) {
  Library lib;
  std::string box = lib.frame("Box");
  Nibbet active = lib.add_titled(box, "active");
  Nibbet trashed = lib.add_titled(box, "trashed");
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(trashed.id, 30));

  EXPECT_EQ(lib.core().get_nibbet(active.id)->title, "active");
  // A trashed item gives the same message as an id that never existed.
  EXPECT_EQ(lib.core().get_nibbet(trashed.id).error().message(), "Nibbet was not found");
  auto any = lib.core().get_nibbet_including_deleted(trashed.id);
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->deleted_at.has_value());
  EXPECT_EQ(lib.core().get_nibbet_including_deleted("nope").error().message(),
            "Nibbet was not found");

  // The item "active" was never trashed itself, but now its frame hides it. The read that includes
  // deleted items still finds it.
  ASSERT_TRUE(lib.core().delete_frame_with_policy(box, 30));
  EXPECT_EQ(lib.core().get_nibbet(active.id).error().message(), "Nibbet was not found");
  EXPECT_TRUE(lib.core().get_nibbet_including_deleted(active.id));
}

TEST(LibraryItems, UpdateNormalisesTitleAndKeepsNote) {
  Library lib;
  Nibbet n = lib.add_titled(lib.inbox(), "old");
  auto updated =
      lib.core().update_nibbet(n.id, std::string("  a   b\nc "), std::string("  note  "));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->title, "a b c");
  EXPECT_EQ(updated->note, "  note  ");
  // A missing note clears the stored one; it does not mean "leave it as it is". The blank title is
  // cleared as well.
  auto cleared = lib.core().update_nibbet(n.id, std::string("   "), std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->title, std::nullopt);
  EXPECT_EQ(cleared->note, std::nullopt);
  // The key stays in the JSON with a null value when there is no title.
  EXPECT_EQ(json::dump(to_json(*cleared)).find("\"title\":null") != std::string::npos, true);
}

TEST(LibraryItems, UpdateRefusesItemsOutOfReachAndWritesNothing) {
  Library lib;
  std::string box = lib.frame("Box");
  Nibbet in_trashed_frame = lib.add_titled(box, "keep");
  Nibbet trashed = lib.add_titled(lib.inbox(), "keep");
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(trashed.id, 30));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(box, 30));
  // Taken after the set-up, so only the refused updates below could change it.
  auto revision = *lib.core().library_revision();

  // An item in a trashed frame, a trashed item and an unknown id are refused alike.
  for (const std::string& id : {in_trashed_frame.id, trashed.id, std::string("missing")}) {
    auto r = lib.core().update_nibbet(id, std::string("changed"), std::string("note"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Nibbet was not found");
  }
  EXPECT_EQ(*lib.core().library_revision(), revision);
  EXPECT_EQ(lib.core().get_nibbet_including_deleted(in_trashed_frame.id)->title, "keep");
  // Once the frame is back the item can be edited again.
  ASSERT_TRUE(lib.core().restore_frame(box));
  EXPECT_EQ(lib.core().update_nibbet(in_trashed_frame.id, std::string("changed"), {})->title,
            "changed");
}

TEST(LibraryItems, TagsAreExactNamesInCaseInsensitiveOrder) {
  Library lib;
  Nibbet a = lib.add_titled(lib.inbox(), "a");
  Nibbet b = lib.add_titled(lib.inbox(), "b");
  // Setting tags replaces the whole list, so the next call takes "old" away from its only item.
  ASSERT_TRUE(lib.core().set_nibbet_tags(a.id, {"old"}));
  // The two spellings of each name fold into the first one given, leaving "b" and "A", and the
  // result comes back sorted, not in the order given.
  auto set = lib.core().set_nibbet_tags(a.id, {"b", " A", "a ", "B"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, (Strings{"A", "b"}));
  ASSERT_TRUE(lib.core().set_nibbet_tags(b.id, {"red", "Red"}));
  // Red and red are one name for one item but two tags across items.
  ASSERT_TRUE(lib.core().set_nibbet_tags(b.id, {"red"}));
  ASSERT_TRUE(lib.core().set_nibbet_tags(a.id, {"A", "b", "Red"}));
  // Sorting ignores case, and between two names equal but for case the capital comes first.
  EXPECT_EQ(*lib.core().list_tags(), (Strings{"A", "b", "Red", "red"}));
  // A tag that no item carries any more loses its row.
  EXPECT_EQ(lib.count("SELECT count(*) FROM tags WHERE name = 'old'"), 0);

  EXPECT_TRUE(lib.core().set_nibbet_tags(b.id, {})->empty());
  EXPECT_EQ(*lib.core().nibbet_tags(b.id), Strings{});

  // Trashed items keep and take tags; their tags stay listed.
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(a.id, 30));
  EXPECT_EQ(*lib.core().set_nibbet_tags(a.id, {"z"}), Strings{"z"});
  // Item b has no tags by now, so replacing those of item a leaves "z" as the only one in use.
  EXPECT_EQ(*lib.core().list_tags(), Strings{"z"});

  EXPECT_EQ(lib.core().set_nibbet_tags("nope", {"x"}).error().message(), "Nibbet was not found");
  EXPECT_EQ(lib.core().nibbet_tags("nope").error().message(), "Nibbet was not found");
  Strings many(33, "");
  for (int i = 0; i < 33; ++i) many[i] = "t" + std::to_string(i);
  // The limit is checked before the item is looked for.
  EXPECT_EQ(lib.core().set_nibbet_tags("nope", many).error().message(),
            "invalid input: a Nibbet can have at most 32 tags");
}

TEST(LibraryItems, MoveErrorsInOrder) {
  Library lib;
  std::string a = lib.frame("A");
  std::string b = lib.frame("B");
  std::string gone = lib.frame("Gone");
  Nibbet item = lib.add_titled(a, "x");
  // This second item over the same asset serves two rows of the table: it is the trashed item that
  // cannot be moved, and it is what keeps the first item out of B.
  ItemSpec twin;
  twin.frame_id = b;
  twin.share_asset_of = item.id;
  Nibbet in_b = lib.add(twin);
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(in_b.id, 30));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 30));

  struct Case {
    std::string id, frame, error;
  };
  // The last row shows that a trashed item still holds its frame's place for the asset. The error
  // names that item and its state, so the caller can tell what is in the way.
  const Case cases[] = {
      {"missing", b, "Active Nibbet was not found"},
      {in_b.id, a, "Active Nibbet was not found"},
      {item.id, gone, "Frame was not found"},
      {item.id, "nowhere", "Frame was not found"},
      {item.id, b,
       "asset already belongs to Frame " + b + " as Nibbet " + in_b.id + " (trashed: true)"},
  };
  for (const Case& c : cases) {
    auto r = lib.core().move_nibbet_to_frame(c.id, c.frame);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // After all the refusals the item is still where it began.
  EXPECT_EQ(lib.core().get_nibbet(item.id)->frame_id, a);
}

TEST(LibraryItems, MoveKeepsIdentityAndSameFrameWritesNothing) {
  Library lib;
  std::string a = lib.frame("A");
  std::string b = lib.frame("B");
  ItemSpec spec;
  spec.frame_id = a;
  spec.tags = {"t"};
  Nibbet item = lib.add(spec);
  // Moving an item to the frame it is already in succeeds, but it must change neither updated_at
  // nor the revision.
  auto revision = *lib.core().library_revision();
  auto same = lib.core().move_nibbet_to_frame(item.id, a);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updated_at, item.updated_at);
  EXPECT_EQ(*lib.core().library_revision(), revision);

  auto moved = lib.core().move_nibbet_to_frame(item.id, b);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->frame_id, b);
  // A move keeps the capture time and the tags, since it is still the same item.
  EXPECT_EQ(moved->captured_at, item.captured_at);
  EXPECT_EQ(*lib.core().get_nibbet(item.id), *moved);
  EXPECT_EQ(*lib.core().nibbet_tags(item.id), Strings{"t"});
}

TEST(LibraryItems, AddExistingCopiesTheItemIntoAnotherFrame) {
  Library lib;
  std::string a = lib.frame("A");
  std::string b = lib.frame("B");
  ItemSpec spec;
  spec.frame_id = a;
  spec.title = "T";
  spec.note = "N";
  spec.tags = {"x", "y"};
  Nibbet original = lib.add(spec);
  // The source of a copy may be in the trash; the copy itself starts out active.
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(original.id, 30));

  auto copy = lib.core().add_existing_nibbet_to_frame(original.id, b);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_NE(copy->id, original.id);
  EXPECT_EQ(copy->frame_id, b);
  // The copy is a new item over the same asset.
  EXPECT_EQ(copy->asset_id, original.asset_id);
  EXPECT_EQ(copy->title, "T");
  EXPECT_EQ(copy->note, "N");
  EXPECT_FALSE(copy->deleted_at);
  // The copy takes its own creation time as capture time, unlike a move, which keeps the old one.
  EXPECT_EQ(copy->captured_at, copy->created_at);
  EXPECT_EQ(copy->updated_at, copy->created_at);
  EXPECT_EQ(*lib.core().get_nibbet(copy->id), *copy);
  EXPECT_EQ(*lib.core().nibbet_tags(copy->id), (Strings{"x", "y"}));

  // Blank or absent frame: the default frame.
  auto to_inbox = lib.core().add_existing_nibbet_to_frame(original.id, std::string("  "));
  ASSERT_TRUE(to_inbox);
  EXPECT_EQ(to_inbox->frame_id, lib.inbox());
  // With no frame given this resolves to the Inbox again, which by now holds the asset.
  auto again = lib.core().add_existing_nibbet_to_frame(original.id, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "asset already belongs to Frame " + lib.inbox() +
                                         " as Nibbet " + to_inbox->id + " (trashed: false)");
  // The trashed original in A, the copy in B and the copy in the Inbox make 3.
  EXPECT_EQ(*lib.core().nibbet_membership_count(original.id), 3u);
}

TEST(LibraryItems, AddExistingErrorsInOrder) {
  Library lib;
  std::string gone = lib.frame("Gone");
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 30));
  ItemSpec legacy;
  // Such an item has no asset, so there is nothing that a second item could share.
  legacy.legacy = true;
  Nibbet old = lib.add(legacy);
  struct Case {
    std::string id;
    std::optional<std::string> frame;
    std::string error;
  };
  // The first row is wrong in both the id and the frame, and the frame's error comes out, so the
  // frame is checked before the item.
  const Case cases[] = {
      {"missing", gone, "Frame was not found"},
      {"missing", std::nullopt, "Nibbet was not found"},
      {old.id, std::nullopt, "Nibbet asset was not found"},
  };
  for (const Case& c : cases) {
    auto r = lib.core().add_existing_nibbet_to_frame(c.id, c.frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(LibraryItems, MembershipInsertErrorMapping) {
  Library lib;
  Nibbet n = lib.add_titled(lib.inbox(), "x");
  auto conn = lib.core().conn();
  ASSERT_TRUE(conn);
  Nibbet dup = n;
  // A fresh id leaves the pair of frame and asset as what collides with the stored item.
  dup.id = "other";
  auto inserted = nibbets::insert_nibbet_record(**conn, dup);
  ASSERT_FALSE(inserted);
  // The mapper takes the frame and the asset, finds the item that already joins them, and turns
  // the plain database error into one that names it.
  CoreError mapped =
      nibbets::map_membership_insert_error(**conn, n.frame_id, *n.asset_id, inserted.error());
  EXPECT_EQ(mapped.kind(), CoreError::Kind::DuplicateMembership);
  EXPECT_EQ(mapped.membership().nibbet_id, n.id);
  // No membership in that frame: the insert's own error.
  CoreError kept =
      nibbets::map_membership_insert_error(**conn, "elsewhere", *n.asset_id, inserted.error());
  EXPECT_EQ(kept.kind(), CoreError::Kind::Database);
}

TEST(LibraryItems, CountsOfMembershipsAndFrames) {
  Library lib;
  std::string a = lib.frame("A");
  std::string b = lib.frame("B");
  std::string c = lib.frame("C");
  Nibbet first = lib.add_titled(a, "1");
  for (const std::string& frame : {b, c}) {
    ItemSpec spec;
    spec.frame_id = frame;
    spec.share_asset_of = first.id;
    Nibbet n = lib.add(spec);
    // The item in C is trashed: it still counts as a membership of the asset but not among the
    // active items of C.
    if (frame == c) {
      ASSERT_TRUE(lib.core().delete_nibbet_with_policy(n.id, 30));
    }
  }
  lib.add_titled(a, "2");
  ItemSpec legacy;
  legacy.legacy = true;
  legacy.frame_id = b;
  Nibbet old = lib.add(legacy);
  std::string gone = lib.frame("Gone");
  lib.add_titled(gone, "in gone");
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 30));

  EXPECT_EQ(*lib.core().nibbet_membership_count(first.id), 3u);
  // Without an asset there is nothing to share, so the item counts only itself.
  EXPECT_EQ(*lib.core().nibbet_membership_count(old.id), 1u);
  EXPECT_EQ(lib.core().nibbet_membership_count("nope").error().message(), "Nibbet was not found");
  auto counts = lib.core().active_nibbet_counts_by_frame();
  ASSERT_TRUE(counts);
  // A holds "1" and "2", B the shared item and the legacy one. C with only a trashed item, the
  // trashed Gone and the empty Inbox have no entry at all, not a zero.
  std::map<std::string, std::uint64_t> expected{{a, 2}, {b, 2}};
  EXPECT_EQ(*counts, expected);
}

// The active items of each active frame, as the plain statement over the
// items counts them.
std::map<std::string, std::uint64_t> plain_frame_counts(const Library& lib) {
  std::map<std::string, std::uint64_t> out;
  auto conn = lib.core().conn();
  EXPECT_TRUE(conn);
  // The inner join with GROUP BY gives no row for a frame without active items, so such frames are
  // missing from the map.
  auto stmt = (*conn)->prepare(
      "SELECT nibbets.frame_id, count(*) FROM nibbets JOIN frames ON frames.id = "
      "nibbets.frame_id WHERE nibbets.deleted_at IS NULL AND frames.deleted_at IS NULL GROUP BY "
      "nibbets.frame_id");
  EXPECT_TRUE(stmt);
  while (*stmt->step()) out[*stmt->text_at(0)] = static_cast<std::uint64_t>(*stmt->int64_at(1));
  return out;
}

// The frame counts read from the facet groups, and through the items when
// the groups are not there, equal the plain statement's: items of several
// groups in one frame, trashed and restored items, a frame whose items are
// all trashed, one whose only item was deleted (their groups left at
// none), a trashed frame holding items, and an empty frame.
TEST(LibraryItems, FrameCountsFromGroupsMatchTheItems) {
  Library lib;
  const std::string a = lib.frame("A");
  const std::string all_trashed = lib.frame("All trashed");
  const std::string emptied = lib.frame("Emptied");
  const std::string gone = lib.frame("Gone");
  lib.frame("Empty");
  // Varies type, width and source so that items of one frame fall into different facet groups.
  auto add = [&](const std::string& frame, const char* mime, std::int64_t width,
                 std::optional<std::string> source = {}) {
    ItemSpec spec;
    spec.frame_id = frame;
    spec.mime_type = mime;
    spec.width = width;
    spec.source_url = std::move(source);
    return lib.add(spec);
  };
  add(a, "image/png", 200);
  add(a, "image/jpeg", 50, "https://example.com/a");
  add(a, "IMAGE/PNG", 100);
  add(lib.inbox(), "image/gif", 100);
  // This item is trashed and purged before the other items are trashed, because empty_trash would
  // take those too and their cases would be lost.
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(add(emptied, "image/png", 100).id, 30));
  ASSERT_TRUE(lib.core().empty_trash());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(lib.core().delete_nibbet_with_policy(add(all_trashed, "image/png", 100).id, 30));
  }
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(add(a, "image/png", 100).id, 30));
  // Goes into the trash and back, so its group has to be counted down and then up again.
  const Nibbet back = add(a, "image/webp", 300);
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(back.id, 30));
  ASSERT_TRUE(lib.core().restore_nibbet(back.id));
  add(gone, "image/png", 100);
  add(gone, "image/jpeg", 300);
  ASSERT_TRUE(lib.core().delete_frame_with_policy(gone, 30));
  // Makes sure the set-up really left groups at zero; otherwise the comparison below would not
  // cover them.
  ASSERT_GT(lib.count("SELECT count(*) FROM nibbet_facet_counts WHERE items = 0"), 0);

  const auto expected = plain_frame_counts(lib);
  // Only A, with 4 active items, and the Inbox, with 1, should appear.
  ASSERT_EQ(expected.size(), 2u);
  auto counted = lib.core().active_nibbet_counts_by_frame();
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, expected);

  // Without the table the core has to count through the items, and the answer must stay the same.
  lib.exec("DROP TABLE nibbet_facet_counts");
  auto plain = lib.core().active_nibbet_counts_by_frame();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, expected);
}

TEST(LibraryItems, ResolveFrameId) {
  Library lib;
  std::string a = lib.frame("A");
  EXPECT_EQ(*lib.core().resolve_frame_id(std::nullopt), lib.inbox());
  // White space alone counts as no frame given, so the default frame is used.
  EXPECT_EQ(*lib.core().resolve_frame_id(std::string(" \t")), lib.inbox());
  EXPECT_EQ(*lib.core().resolve_frame_id(a), a);
  // The id is not trimmed.
  EXPECT_EQ(lib.core().resolve_frame_id(" " + a).error().message(), "Frame was not found");
}

}  // namespace
}  // namespace nibbet
