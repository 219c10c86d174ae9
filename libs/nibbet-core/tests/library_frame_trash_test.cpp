/*
 * Checks how frames go to the trash, come back and are deleted for good, and what happens to the
 * items and files below them. Each test builds its own library, acts through the core, and then
 * reads the outcome through the core or by SQL where the core hides trashed rows. Trashing stamps
 * a frame and its still active descendants with one group id, and a restore brings back a whole
 * group. Order matters: a group can return only while the frame above it is active, so nested
 * groups come back from the top down.
 */
#include <gtest/gtest.h>

#include "nibbet/store/frame_trash.hpp"
#include "nibbet/store/trash.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

// An empty optional stands for NULL in the column. An active frame has NULL in all three trash
// columns.
struct TrashRow {
  std::optional<std::string> deleted_at, delete_after, trash_group_id;
  std::string updated_at;
};

// Reads the row by SQL because get_frame refuses a trashed frame. The id must exist, as a step
// that finds no row fails the test.
TrashRow trash_row(const Library& lib, const std::string& id) {
  auto conn = lib.core().conn();
  auto stmt = (*conn)->prepare(
      "SELECT deleted_at, delete_after, trash_group_id, updated_at FROM frames WHERE id = ?1");
  EXPECT_TRUE(stmt->bind(1, id));
  EXPECT_TRUE(*stmt->step());
  return {*stmt->optional_text_at(0), *stmt->optional_text_at(1), *stmt->optional_text_at(2),
          *stmt->text_at(3)};
}

// Drops the value and keeps the error, so that calls returning a Result fit the same table of
// Status functions as the others.
template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

// Keeps the order of the list, so comparing the ids checks the sorting as well.
Strings ids_of(const std::vector<Frame>& frames) {
  Strings out;
  for (const auto& f : frames) out.push_back(f.id);
  return out;
}

// P with an active child Q and a child R trashed earlier on its own.
struct Tree {
  Library lib;
  std::string p, q, r;
  Tree() {
    p = lib.frame("P");
    q = lib.frame("Q", p);
    r = lib.frame("R", p);
    // R must go first to get a group of its own. After P it would already be trashed as part of
    // P's group, and this call would fail with "Frame was not found".
    EXPECT_TRUE(lib.core().delete_frame_with_policy(r, 5));
    EXPECT_TRUE(lib.core().delete_frame_with_policy(p, 30));
  }
};

TEST(LibraryFrameTrash, TrashingMakesOneGroupAndKeepsEarlierGroups) {
  Tree t;
  TrashRow p = trash_row(t.lib, t.p), q = trash_row(t.lib, t.q), r = trash_row(t.lib, t.r);
  // A group carries the id of the frame that the trashing was called on, so P and Q both hold P's
  // id while R keeps the one from its own trashing.
  EXPECT_EQ(p.trash_group_id, t.p);
  EXPECT_EQ(q.trash_group_id, t.p);
  EXPECT_EQ(r.trash_group_id, t.r);
  // Members share the exact same times, so the whole group falls due at one moment.
  EXPECT_EQ(p.deleted_at, q.deleted_at);
  EXPECT_EQ(p.delete_after, q.delete_after);
  EXPECT_EQ(p.updated_at, q.updated_at);
  // The retention is given in days: 30 * 86,400 = 2,592,000 seconds from deleted_at to
  // delete_after.
  EXPECT_EQ(t.lib.count("SELECT unixepoch(delete_after) - unixepoch(deleted_at) FROM frames WHERE "
                        "id = '" +
                        t.p + "'"),
            30 * 86'400);
  auto listed = t.lib.core().list_trashed_frames();
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids_of(*listed), (Strings{t.p, t.r}));  // latest first, Q is a member
}

TEST(LibraryFrameTrash, RestoreBringsBackTheWholeGroup) {
  Tree t;
  Nibbet item = t.lib.add_titled(t.q, "in Q");
  // Nothing trashed the item itself; a trashed frame around it is enough to hide it.
  EXPECT_FALSE(t.lib.core().get_nibbet(item.id));
  // R is the root of its own group, but its parent P is still in the trash.
  EXPECT_EQ(t.lib.core().restore_frame(t.r).error().message(),
            "invalid input: restore the parent Frame first");
  // Any member will do: naming Q brings P back too, and the call returns the frame that was asked
  // for, not the group's root.
  auto back = t.lib.core().restore_frame(t.q);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, t.q);
  EXPECT_TRUE(t.lib.core().get_frame(t.p));
  EXPECT_FALSE(t.lib.core().get_frame(t.r));
  TrashRow p = trash_row(t.lib, t.p);
  EXPECT_FALSE(p.deleted_at || p.delete_after || p.trash_group_id);
  EXPECT_EQ(*t.lib.core().get_nibbet(item.id), item);

  // Restoring an active frame changes nothing.
  auto revision = *t.lib.core().library_revision();
  EXPECT_EQ(t.lib.core().restore_frame(t.q)->updated_at, back->updated_at);
  EXPECT_EQ(*t.lib.core().library_revision(), revision);
  // P is active again, so the check that refused R above now passes.
  EXPECT_TRUE(t.lib.core().restore_frame(t.r));
}

TEST(LibraryFrameTrash, RestoreNeedsTheGroupsParentActive) {
  // G below X, P below G, Q below P: trash P, then G. Restoring Q would bring
  // P and Q back active below the trashed G, whose purge would then take them
  // for good.
  Library lib;
  std::string x = lib.frame("X");
  std::string g = lib.frame("G", x);
  std::string p = lib.frame("P", g);
  std::string q = lib.frame("Q", p);
  Nibbet item = lib.add_titled(q, "in Q");
  // This makes two groups, P with Q and then G alone, because P and Q already have a group when G
  // is trashed. X stays active.
  ASSERT_TRUE(lib.core().delete_frame_with_policy(p, 30));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(g, 30));
  // Q's own parent P is in the same group, so looking one step up from Q is not enough. The check
  // has to find the group's root P and look at G above it.
  for (const std::string& id : {q, p}) {
    auto r = lib.core().restore_frame(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid input: restore the parent Frame first");
  }
  EXPECT_TRUE(trash_row(lib, q).deleted_at);
  // In order it works, and nothing is lost.
  ASSERT_TRUE(lib.core().restore_frame(g));
  ASSERT_TRUE(lib.core().restore_frame(q));
  EXPECT_TRUE(lib.core().get_nibbet(item.id));
  // The move that would have closed a loop through P is refused as well.
  EXPECT_EQ(lib.core().move_frame(x, q, 0).error().message(),
            "invalid input: a Frame cannot move inside one of its Sub-frames");
}

TEST(LibraryFrameTrash, ErrorsInCheckOrder) {
  Library lib;
  std::string a = lib.frame("A");
  ASSERT_TRUE(lib.core().delete_frame_with_policy(a, 3));
  std::string inbox = lib.inbox();
  struct Case {
    const char* what;
    std::function<Status()> run;
    std::string error;
  };
  // A trashed frame counts as missing when it is trashed again. The Inbox is refused with the same
  // message for every retention tried, even UINT32_MAX, so its protection is checked before the
  // retention.
  const Case cases[] = {
      {"trash missing", [&] { return lib.core().delete_frame_with_policy("nope", 3); },
       "Frame was not found"},
      {"trash trashed", [&] { return lib.core().delete_frame_with_policy(a, 3); },
       "Frame was not found"},
      {"trash inbox", [&] { return lib.core().delete_frame_with_policy(inbox, 3); },
       "invalid input: Inbox is a protected Frame"},
      {"inbox before retention",
       [&] { return lib.core().delete_frame_with_policy(inbox, UINT32_MAX); },
       "invalid input: Inbox is a protected Frame"},
      {"restore missing", [&] { return status_of(lib.core().restore_frame("nope")); },
       "Frame was not found"},
      {"restore inbox", [&] { return status_of(lib.core().restore_frame(inbox)); },
       "invalid input: Inbox is a protected Frame"},
      {"delete missing", [&] { return lib.core().hard_delete_frame("nope"); },
       "Frame was not found"},
      {"delete inbox", [&] { return lib.core().delete_frame_with_policy(inbox, 0); },
       "invalid input: Inbox is a protected Frame"},
  };
  for (const Case& c : cases) {
    Status s = c.run();
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
  }
}

TEST(LibraryFrameTrash, HardDeleteTakesSubtreeAndKeepsSharedAssets) {
  Library lib;
  std::string top = lib.frame("Top");
  std::string child = lib.frame("Child", top);
  std::string keep = lib.frame("Keep");
  Nibbet shared = lib.add_titled(keep, "shared");
  ItemSpec twin;
  twin.frame_id = child;
  // Gives the asset a user inside the subtree and one outside it, in Keep.
  twin.share_asset_of = shared.id;
  lib.add(twin);
  Nibbet own = lib.add_titled(top, "own");
  ItemSpec legacy;
  legacy.frame_id = child;
  // This item has no asset, so it adds nothing to the asset count below, yet its files have to go
  // as well.
  legacy.legacy = true;
  Nibbet old = lib.add(legacy);
  ASSERT_TRUE(lib.core().delete_frame_with_policy(child, 3));  // trashed ones go too

  {
    auto conn = lib.core().conn();
    auto tx = db::Transaction::begin(**conn);
    auto counts = frames::hard_delete_frame_in_conn(**conn, top);
    ASSERT_TRUE(counts) << counts.error().message();
    // Top and Child make 2. Three items go with them but only one asset, that of "own".
    EXPECT_EQ(counts->frames, 2u);
    EXPECT_EQ(counts->assets, 1u);  // the shared asset stays
    // At this level an unknown id is a count of zero, while hard_delete_frame reports it as an
    // error.
    auto none = frames::hard_delete_frame_in_conn(**conn, "nope");
    EXPECT_EQ(none->frames, 0u);
    ASSERT_TRUE(tx->commit());
  }
  // Runs after the commit and outside the block, so files are removed only once the rows that
  // named them are gone.
  lib.core().retry_cleanup_best_effort();
  EXPECT_TRUE(lib.core().get_nibbet(shared.id));
  for (const Nibbet& n : {own, old}) {
    for (const auto& p : {n.original_path, n.thumbnail_path, *n.preview_path}) {
      EXPECT_FALSE(std::filesystem::exists(lib.file(p))) << p;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(lib.file(shared.original_path)));
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbets"), 1);
}

TEST(LibraryFrameTrash, ProtectedFrameInsideASubtree) {
  Library lib;
  std::string outer = lib.frame("Outer");
  std::string inbox = lib.inbox();
  // Only a migration can nest it.
  lib.exec("UPDATE frames SET parent_id = '" + outer + "' WHERE id = '" + inbox + "'");
  // The walk down from Outer must pass through the protected Inbox to reach this frame.
  std::string under_inbox = lib.frame("Under", inbox);
  Nibbet item = lib.add_titled(outer, "x");

  // Trashing steps over the Inbox and still takes what lies below it.
  ASSERT_TRUE(lib.core().delete_frame_with_policy(outer, 3));
  EXPECT_TRUE(lib.core().get_frame(inbox));
  EXPECT_FALSE(lib.core().get_frame(under_inbox));
  ASSERT_TRUE(lib.core().restore_frame(outer));

  // Deleting for good does not step over the Inbox: it fails as a whole, and Outer and its item
  // are still there afterwards.
  auto r = lib.core().hard_delete_frame(outer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database error: Inbox is a protected Frame");
  EXPECT_TRUE(lib.core().get_frame(outer));
  EXPECT_TRUE(lib.core().get_nibbet(item.id));
}

TEST(LibraryFrameTrash, EmptyTrashDeletesTopmostTrashedFramesOnce) {
  Library lib;
  std::string a = lib.frame("A");
  std::string b = lib.frame("B", a);
  std::string c = lib.frame("C", b);
  lib.add_titled(c, "deep");
  // C gets its own group before A and B are trashed, so the trash holds one group nested inside
  // another.
  ASSERT_TRUE(lib.core().delete_frame_with_policy(c, 3));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(a, 3));
  auto report = lib.core().empty_trash();
  ASSERT_TRUE(report);
  // Deleting A already takes B and C. Counting C again for its own group would give 4.
  EXPECT_EQ(report->frames, 3u);
  EXPECT_EQ(report->assets, 1u);
  EXPECT_EQ(lib.count("SELECT count(*) FROM frames"), 1);
}

TEST(LibraryFrameTrash, WalksEndOnLoopsOfParentLinks) {
  Library lib;
  std::string x = lib.frame("X");
  std::string y = lib.frame("Y", x);
  Nibbet item = lib.add_titled(y, "in loop");
  // A loop that an older library may hold.
  lib.exec("UPDATE frames SET parent_id = '" + y + "' WHERE id = '" + x + "'");
  // The links run X, Y and back to X. A total of 1 shows that the walk ends and counts the item
  // once.
  auto page = lib.core().list_nibbet_page_snapshot({.frame_id = x, .include_descendants = true},
                                                   {.limit = 10});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1u);
  ASSERT_TRUE(lib.core().delete_frame_with_policy(x, 3));
  EXPECT_TRUE(trash_row(lib, y).deleted_at);
  // The group's root X has Y as its parent, and Y is trashed too, so no active parent can be
  // found.
  EXPECT_EQ(lib.core().restore_frame(y).error().message(),
            "invalid input: restore the parent Frame first");
  ASSERT_TRUE(lib.core().hard_delete_frame(x));
  // The frame left is the Inbox.
  EXPECT_EQ(lib.count("SELECT count(*) FROM frames"), 1);
  EXPECT_FALSE(lib.core().get_nibbet_including_deleted(item.id));
}

}  // namespace
}  // namespace nibbet
