/*
 * Checks the life of a deleted item, frame and stored file through the library's own calls, with
 * plain SQL to arrange rare states and to count rows. Each test opens its own library, so no state
 * passes between tests. A deletion with a retention only stamps rows with `deleted_at` and
 * `delete_after`. A deletion for good removes rows and queues their file paths in
 * `pending_file_deletions` in one transaction, and files go only after its commit. The queue is
 * worked off by the deletion itself, by the next opening or by `retry_pending_file_cleanup`, and
 * the second suite drives it directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "nibbet/base/logging.hpp"
#include "nibbet/store/cleanup.hpp"
#include "nibbet/store/trash.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Log events of `run`, as written to standard output.
std::string captured_log(const std::function<void()>& run) {
  // The sink is installed before the capture starts and stays installed after this returns.
  // googletest allows one capture of standard output at a time, so `run` must not start another.
  // The flush has to come before the capture ends, or buffered lines would miss the returned text.
  logging::install(logging::Target::Stdout);
  ::testing::internal::CaptureStdout();
  run();
  logging::flush();
  return ::testing::internal::GetCapturedStdout();
}

// Paths are relative to the library folder and become real ones through `lib.file`. The preview is
// dereferenced unchecked, so the item must have one.
Strings files_of(const Nibbet& n) {
  return {n.original_path, n.thumbnail_path, *n.preview_path};
}

// Not the opposite of `none_exist`: when only some of the files are gone both answer false, so a
// half-finished removal fails either check. For an empty list both answer true.
bool all_exist(const Library& lib, const Strings& paths) {
  for (const auto& p : paths) {
    if (!fs::exists(lib.file(p))) return false;
  }
  return true;
}

bool none_exist(const Library& lib, const Strings& paths) {
  for (const auto& p : paths) {
    if (fs::exists(lib.file(p))) return false;
  }
  return true;
}

// Reads the retention back from the stored row, so it needs a trashed row with both stamps.
// `unixepoch` counts whole seconds; the two stamps carry the same fraction of a second, so the
// difference is exact, for example 30 days give 2,592,000. Table and id are pasted into the
// statement as they are, which suits only names made by the tests.
std::int64_t seconds_between(const Library& lib, const std::string& id, const char* table) {
  return lib.count(fmt::format(
      "SELECT unixepoch(delete_after) - unixepoch(deleted_at) FROM {} WHERE id = '{}'", table, id));
}

TEST(LibraryTrash, RetentionArithmetic) {
  using namespace std::chrono;
  // One hour and 250 ms past midnight, so the expected deadlines show that the time of day and the
  // milliseconds survive the addition of days.
  clock::TimePoint t = sys_days{year{2026} / 3 / 1} + hours{1} + milliseconds{250};
  struct Case {
    clock::TimePoint now;
    std::uint32_t days;
    std::optional<std::string> deadline;
  };
  // Nanosecond time points end in 2262, so the last writable day is reached
  // through the retention.
  clock::TimePoint start(sys_days{year{2026} / 3 / 1});
  // Comes to 2,912,383 days. With exactly that many the deadline falls on 9999-12-31 and is still
  // accepted; one more day would need a five-digit year and is refused.
  auto to_last_day = static_cast<std::uint32_t>(
      (sys_days{year{9999} / 12 / 31} - sys_days{year{2026} / 3 / 1}).count());
  // 365 days from 1 March 2026 end on 1 March 2027 because no 29 February lies between. The
  // 23:59:59 row shows that the whole last day can be used, not just its midnight. `UINT32_MAX`
  // days are more than eleven million years, far beyond what a nanosecond time point holds, so the
  // range has to be checked without first building such a time point.
  const Case cases[] = {
      {t, 30, "2026-03-31T01:00:00.250+00:00"},
      {t, 1, "2026-03-02T01:00:00.250+00:00"},
      {clock::TimePoint(sys_days{year{2026} / 3 / 1}), 365, "2027-03-01T00:00:00+00:00"},
      {start, to_last_day, "9999-12-31T00:00:00+00:00"},
      {start + hours{23} + seconds{59 * 60 + 59}, to_last_day, "9999-12-31T23:59:59+00:00"},
      {start, to_last_day + 1, std::nullopt},
      {t, UINT32_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    auto stamp = trash::retention_stamp(c.now, c.days);
    // A case without a deadline expects a refusal. The ASSERT in each branch ends the test before
    // a missing stamp, or a missing error, would be read.
    if (c.deadline) {
      ASSERT_TRUE(stamp) << *c.deadline;
      EXPECT_EQ(stamp->delete_after, *c.deadline);
      EXPECT_EQ(stamp->now, clock::rfc3339(c.now));
    } else {
      // Refused cases have no deadline to print, so the number of days tells them apart.
      ASSERT_FALSE(stamp) << c.days;
      EXPECT_EQ(stamp.error().kind(), CoreError::Kind::InvalidInput);
    }
  }
}

// All three deletion calls must turn down the retention with the same message and leave the
// library as it was.
TEST(LibraryTrash, RetentionPastYear9999IsRefusedBeforeWriting) {
  Library lib;
  Nibbet n = lib.add_titled(lib.inbox(), "x");
  std::string frame = lib.frame("F");
  // Read after the item and the frame are made, so only the refused calls lie between the two
  // readings.
  auto revision = *lib.core().library_revision();
  std::string refused = "invalid input: Trash retention reaches past the year 9999";
  // 3,000,000 days are over 8,200 years, which passes the year 9999 from any present date, while
  // staying far below the limit of the integer type.
  EXPECT_EQ(lib.core().delete_nibbets_with_policy({n.id}, 3'000'000).error().message(), refused);
  EXPECT_EQ(lib.core().delete_nibbet_everywhere_with_policy(n.id, UINT32_MAX).error().message(),
            refused);
  EXPECT_EQ(lib.core().delete_frame_with_policy(frame, UINT32_MAX).error().message(), refused);
  EXPECT_EQ(*lib.core().library_revision(), revision);
  EXPECT_TRUE(lib.core().get_nibbet(n.id));
  // A long but writable retention works.
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(n.id, 365 * 100));
  // The product is 3,153,600,000 seconds, too large for a 32-bit int, hence the 64-bit first
  // factor.
  EXPECT_EQ(seconds_between(lib, n.id, "nibbets"), std::int64_t{365} * 100 * 86'400);
}

TEST(LibraryTrash, TrashBatchIsWholeOrNothing) {
  Library lib;
  Nibbet a = lib.add_titled(lib.inbox(), "a");
  Nibbet b = lib.add_titled(lib.inbox(), "b");
  Nibbet c = lib.add_titled(lib.inbox(), "c");
  // `a` is named twice but counted once, so the answer is 2.
  auto n = lib.core().delete_nibbets_with_policy({a.id, b.id, a.id}, 30);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(seconds_between(lib, a.id, "nibbets"), 30 * 86'400);
  // Joins the three stamps of each trashed row into one text; a single distinct text means the
  // whole batch was stamped with one instant. A row with a NULL among the three would give NULL,
  // which the count leaves out.
  auto stamps = lib.count(
      "SELECT count(DISTINCT deleted_at || delete_after || updated_at) FROM "
      "nibbets WHERE deleted_at IS NOT NULL");
  EXPECT_EQ(stamps, 1);

  struct Case {
    Strings ids;
    std::optional<std::uint32_t> retention;
    std::string error;
  };
  // `c` is active and comes first in each list, so a batch that worked item by item would already
  // have taken it before the bad id is met. By now `a` is in the trash, which a deletion with
  // retention doesn't accept. The wording depends on the retention: 30 days ask for an active
  // item, while 0 and none ask only for an item that exists.
  const Case cases[] = {
      {{c.id, a.id}, 30, "Active Nibbet was not found"},
      {{c.id, "missing"}, 30, "Active Nibbet was not found"},
      {{c.id, "missing"}, 0, "Nibbet was not found"},
      {{c.id, "missing"}, std::nullopt, "Nibbet was not found"},
  };
  for (const Case& k : cases) {
    auto r = lib.core().delete_nibbets_with_policy(k.ids, k.retention);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.error);
    // Still found after every refused batch, so nothing of the batch was kept.
    EXPECT_TRUE(lib.core().get_nibbet(c.id)) << k.error;
  }
  // An empty batch is a success that touches nothing, not an error.
  EXPECT_EQ(*lib.core().delete_nibbets_with_policy({}, 30), 0u);
}

TEST(LibraryTrash, DeletingForGoodRemovesTheLastMembershipsAssetAndFiles) {
  Library lib;
  std::string other = lib.frame("Other");
  ItemSpec spec;
  // The palette belongs to the asset, so its two tables are among those that must be empty at the
  // end.
  spec.palette = {{1, 2, 3, 1.0}};
  Nibbet first = lib.add(spec);
  ItemSpec twin;
  twin.frame_id = other;
  // Both items are memberships of one asset and so share its stored files; the list taken from
  // `first` stands for `second` too.
  twin.share_asset_of = first.id;
  Nibbet second = lib.add(twin);
  lib.exec(
      "INSERT INTO asset_preview_cache (asset_id, fingerprint, tier, relative_path, byte_size, "
      "last_access) VALUES ('" +
      *first.asset_id + "', 'f', 3200, 'previews/cache/big.png', 1, 0)");
  // An `ofstream` on a path whose folder is missing fails without a word, and the later check that
  // the file exists would then fail for the wrong reason.
  fs::create_directories(lib.file("previews/cache"));
  std::ofstream(lib.file("previews/cache/big.png")) << "x";
  Strings files = files_of(first);
  files.push_back("previews/cache/big.png");

  // Retention 0 is for good, like none; the other membership keeps the asset.
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(first.id, 0));
  EXPECT_TRUE(all_exist(lib, files));
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 1);
  // Nothing may even be queued while another membership uses the asset.
  EXPECT_EQ(lib.count("SELECT count(*) FROM pending_file_deletions"), 0);

  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(second.id, std::nullopt));
  EXPECT_TRUE(none_exist(lib, files));
  // The queue is in this list as well: its rows must be gone once the files are removed within the
  // same call.
  for (const char* table : {"assets", "asset_palettes", "asset_palette_colors",
                            "asset_preview_cache", "nibbet_tags", "pending_file_deletions"}) {
    EXPECT_EQ(lib.count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
}

TEST(LibraryTrash, DeletingEverywhere) {
  Library lib;
  std::string b = lib.frame("B");
  std::string c = lib.frame("C");
  Nibbet a1 = lib.add_titled(lib.inbox(), "a");
  // Leaves three memberships of one asset: active in the inbox, active in B, and in C one that is
  // already in the trash. The later calls thus meet a mixed set.
  for (const std::string& frame : {b, c}) {
    ItemSpec s;
    s.frame_id = frame;
    s.share_asset_of = a1.id;
    Nibbet n = lib.add(s);
    if (frame == c) {
      ASSERT_TRUE(lib.core().delete_nibbet_with_policy(n.id, 30));
    }
  }
  // With retention: every active membership goes to the trash.
  ASSERT_TRUE(lib.core().delete_nibbet_everywhere_with_policy(a1.id, 7));
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbets WHERE deleted_at IS NULL"), 0);
  // The same id now gives a different error than an unknown one: the item exists, but none of its
  // memberships is active any more.
  EXPECT_EQ(lib.core().delete_nibbet_everywhere_with_policy(a1.id, 7).error().message(),
            "Active Nibbet was not found");
  EXPECT_EQ(lib.core().delete_nibbet_everywhere_with_policy("nope", 7).error().message(),
            "Nibbet was not found");
  EXPECT_EQ(lib.core().delete_nibbet_everywhere("nope").error().message(), "Nibbet was not found");

  // For good, from a trashed membership: all three memberships and the files go.
  ASSERT_TRUE(lib.core().delete_nibbet_everywhere_with_policy(a1.id, std::nullopt));
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbets"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 0);
  EXPECT_TRUE(none_exist(lib, files_of(a1)));

  // An item without an asset goes alone, with the files it names.
  ItemSpec legacy;
  // Such an item has no asset row to lead to other memberships, so its own row has to supply the
  // file paths.
  legacy.legacy = true;
  Nibbet old = lib.add(legacy);
  ASSERT_TRUE(lib.core().delete_nibbet_everywhere_with_policy(old.id, 3));
  // The retention form keeps the row and stamps it, so the item is still there for the deletion
  // for good that follows.
  EXPECT_TRUE(lib.core().get_nibbet_including_deleted(old.id)->deleted_at);
  ASSERT_TRUE(lib.core().delete_nibbet_everywhere(old.id));
  EXPECT_TRUE(none_exist(lib, files_of(old)));
}

TEST(LibraryTrash, RestoreRulesInOrder) {
  Library lib;
  std::string box = lib.frame("Box");
  Nibbet active = lib.add_titled(lib.inbox(), "active");
  Nibbet trashed = lib.add_titled(lib.inbox(), "trashed");
  Nibbet boxed = lib.add_titled(box, "boxed");
  Nibbet boxed_trashed = lib.add_titled(box, "boxed trashed");
  // `boxed trashed` goes to the trash by itself before its frame does, while `boxed` is never
  // deleted itself. That gives one item held back by its own stamp and its frame, and one by its
  // frame alone.
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy({trashed.id, boxed_trashed.id}, 30));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(box, 30));

  const std::string frame_first =
      "invalid input: restore the containing Frame before restoring this Nibbet";
  struct Case {
    Strings ids;
    std::string error;
  };
  // The last case starts with an item that could be restored alone; the unknown id beside it must
  // stop the whole batch, which the check after the loop confirms.
  const Case cases[] = {
      {{"missing"}, "Nibbet was not found"},
      {{boxed.id}, frame_first},  // active itself, but in a trashed frame
      {{boxed_trashed.id}, frame_first},
      {{trashed.id, "missing"}, "Nibbet was not found"},
  };
  for (const Case& c : cases) {
    auto r = lib.core().restore_nibbets(c.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(lib.core().get_nibbet_including_deleted(trashed.id)->deleted_at);

  // Restoring an active item succeeds without writing, which the unchanged `updated_at` shows.
  auto same = lib.core().restore_nibbet(active.id);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updated_at, active.updated_at);
  auto back = lib.core().restore_nibbet(trashed.id);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->deleted_at);
  EXPECT_FALSE(back->delete_after);
  // The answer counts the distinct items named, not the rows changed: `trashed` was restored just
  // above and `active` was never deleted, yet the three ids give 2.
  EXPECT_EQ(*lib.core().restore_nibbets({trashed.id, trashed.id, active.id}), 2u);
}

TEST(LibraryTrash, RestoreConflictWithAnotherMembershipInTheFrame) {
  Library lib;
  Nibbet first = lib.add_titled(lib.inbox(), "first");
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(first.id, 30));
  // Only a library without the one-membership index can hold the pair.
  lib.exec("DROP INDEX ux_nibbets_frame_asset");
  ItemSpec twin;
  twin.share_asset_of = first.id;
  Nibbet second = lib.add(twin);
  // Success would put two active memberships of one asset in the same frame. The message names the
  // item to be restored first and the one in its way second.
  auto r = lib.core().restore_nibbet(first.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Nibbet " + first.id + " cannot be restored because Nibbet " +
                                     second.id + " already belongs to the same Frame");
}

TEST(LibraryTrash, EmptyTrashReportsAndRemovesOnlyUnnamedFiles) {
  Library lib;
  std::string top = lib.frame("Top");
  std::string nested = lib.frame("Nested", top);
  std::string keep = lib.frame("Keep");
  Nibbet lone = lib.add_titled(lib.inbox(), "lone");
  Nibbet shared = lib.add_titled(keep, "shared");
  ItemSpec twin;
  twin.frame_id = nested;
  // The asset has one membership in Keep and one in the frame about to be trashed, so its files
  // must outlive the emptying.
  twin.share_asset_of = shared.id;
  lib.add(twin);
  Nibbet in_top = lib.add_titled(top, "in top");
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(lone.id, 30));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(nested, 30));
  // Nested is deleted by its own call before its parent, so the trash holds it when Top follows.
  ASSERT_TRUE(lib.core().delete_frame_with_policy(top, 30));

  auto report = lib.core().empty_trash();
  ASSERT_TRUE(report) << report.error().message();
  // `nibbets` is 1 because only `lone` was deleted itself; items that go with their frame aren't
  // counted there. The assets are those of `lone` and `in top`, and three files for each make the
  // 6 removed. Comparing the text also fixes the names and order of the fields.
  EXPECT_EQ(json::dump(to_json(*report)),
            R"({"nibbets":1,"frames":2,"assets":2,"cleanup":{"removed":6,"deferred":0}})");
  EXPECT_TRUE(none_exist(lib, files_of(lone)));
  EXPECT_TRUE(none_exist(lib, files_of(in_top)));
  EXPECT_TRUE(all_exist(lib, files_of(shared)));
  EXPECT_TRUE(lib.core().get_nibbet(shared.id));
  // Left are the inbox and Keep.
  EXPECT_EQ(lib.count("SELECT count(*) FROM frames"), 2);

  // Emptying an empty trash is a success with zeros.
  auto nothing = lib.core().empty_trash();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(json::dump(to_json(*nothing)),
            R"({"nibbets":0,"frames":0,"assets":0,"cleanup":{"removed":0,"deferred":0}})");
}

TEST(LibraryTrash, EmptyTrashSucceedsWhenTheQueueCannotBeRead) {
  Library lib;
  Nibbet shared = lib.add_titled(lib.inbox(), "shared");
  std::string other = lib.frame("Other");
  ItemSpec twin;
  twin.frame_id = other;
  // The shared asset stays in use by the inbox item, so the purge has no path to queue. Dropping
  // the queue table then breaks only the step after the commit, which is the one under test.
  twin.share_asset_of = shared.id;
  Nibbet copy = lib.add(twin);
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(copy.id, 30));
  lib.exec("DROP TABLE pending_file_deletions");
  // Starts as an error, so the test can't pass if the call inside the capture never ran.
  Result<PurgeReport> report = fail(CoreError::invalid_input("not run"));
  std::string log = captured_log([&] { report = lib.core().empty_trash(); });
  // The rows are already committed when the queue fails, so the caller gets a success with empty
  // clean-up counts, and the failure goes to the log alone.
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->nibbets, 1u);
  EXPECT_EQ(report->cleanup.removed, 0u);
  EXPECT_EQ(report->cleanup.deferred, 0u);
  EXPECT_NE(log.find("WARN Nibbet file cleanup was deferred after emptying Trash error="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("no such table: pending_file_deletions"), std::string::npos) << log;
}

TEST(LibraryTrash, PurgeTakesWhatHasExpired) {
  Library lib;
  Nibbet soon = lib.add_titled(lib.inbox(), "soon");
  Nibbet past = lib.add_titled(lib.inbox(), "past");
  Nibbet open_ended = lib.add_titled(lib.inbox(), "open ended");
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy({soon.id, past.id, open_ended.id}, 1));
  using namespace std::chrono;
  // Takes the clock anew at each call and writes the text with `clock::rfc3339`, the form the
  // library's own stamps have. Negative seconds give a deadline already passed.
  auto in = [](seconds s) {
    return clock::rfc3339(time_point_cast<nanoseconds>(system_clock::now()) + s);
  };
  lib.exec("UPDATE nibbets SET delete_after = '" + in(seconds{3600}) + "' WHERE id = '" + soon.id +
           "'");
  lib.exec("UPDATE nibbets SET delete_after = '" + in(seconds{-1}) + "' WHERE id = '" + past.id +
           "'");
  // Without a deadline an item never expires; only emptying the trash or deleting it would remove
  // it.
  lib.exec("UPDATE nibbets SET delete_after = NULL WHERE id = '" + open_ended.id + "'");

  // Frame groups go only through their head; members wait for it.
  std::string head = lib.frame("Head");
  std::string member = lib.frame("Member", head);
  std::string alone = lib.frame("Alone");
  lib.add_titled(member, "in member");
  // Trashing Head takes the nested Member with it, as one group.
  ASSERT_TRUE(lib.core().delete_frame_with_policy(head, 1));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(alone, 1));
  // Member is overdue on its own row but its head is not, so neither may go yet.
  lib.exec("UPDATE frames SET delete_after = '" + in(seconds{-1}) + "' WHERE id = '" + member +
           "'");
  // A missing group id must not hide an overdue frame from the purge.
  lib.exec("UPDATE frames SET delete_after = '" + in(seconds{-1}) +
           "', trash_group_id = NULL WHERE id = '" + alone + "'");

  auto report = lib.core().purge_expired_trash();
  ASSERT_TRUE(report) << report.error().message();
  // Only `past` counts: `soon` has an hour left and `open ended` has no deadline.
  EXPECT_EQ(report->nibbets, 1u);
  EXPECT_EQ(report->frames, 1u);  // the group without a NULL head counts as its own
  EXPECT_TRUE(lib.core().get_nibbet_including_deleted(soon.id));
  EXPECT_FALSE(lib.core().get_nibbet_including_deleted(past.id));
  EXPECT_TRUE(lib.core().get_nibbet_including_deleted(open_ended.id));
  EXPECT_EQ(lib.count("SELECT count(*) FROM frames WHERE id IN ('" + head + "', '" + member + "')"),
            2);

  // Once its time has passed the item goes too.
  lib.exec("UPDATE frames SET delete_after = '" + in(seconds{-1}) + "' WHERE id = '" + head + "'");
  lib.exec("UPDATE nibbets SET delete_after = '" + in(seconds{-1}) + "' WHERE id = '" + soon.id +
           "'");
  report = lib.core().purge_expired_trash();
  ASSERT_TRUE(report);
  // `soon` is the one item, Head and Member are the two frames, and the two assets belong to
  // `soon` and to the item inside Member. That item isn't in the item count because it went with
  // its frame.
  EXPECT_EQ(report->nibbets, 1u);
  EXPECT_EQ(report->frames, 2u);
  EXPECT_EQ(report->assets, 2u);
  EXPECT_FALSE(lib.core().get_nibbet_including_deleted(soon.id));
}

TEST(LibraryTrash, OpeningPurgesExpiredTrash) {
  Library lib;
  Nibbet n = lib.add_titled(lib.inbox(), "old");
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(n.id, 1));
  lib.exec("UPDATE nibbets SET delete_after = '2000-01-01T00:00:00+00:00'");
  // Opening must purge before it hands over the library, since the item and its files are checked
  // at once with no other call between.
  lib.reopen();
  EXPECT_FALSE(lib.core().get_nibbet_including_deleted(n.id));
  EXPECT_TRUE(none_exist(lib, files_of(n)));
  // A second opening finds the default frame in place.
  lib.reopen();
  EXPECT_EQ(lib.count("SELECT count(*) FROM frames WHERE is_system = 1"), 1);
}

TEST(LibraryTrash, OpeningSucceedsWhenThePurgeFails) {
  Library lib;
  Nibbet n = lib.add_titled(lib.inbox(), "old");
  ASSERT_TRUE(lib.core().delete_nibbet_with_policy(n.id, 1));
  lib.exec("UPDATE nibbets SET delete_after = '2000-01-01T00:00:00+00:00'");
  // Makes every deletion of an item row fail with the text `held`, which the log must repeat. The
  // trigger is stored in the database, so it is still in force when the library opens again.
  lib.exec(
      "CREATE TRIGGER no_purge BEFORE DELETE ON nibbets BEGIN SELECT RAISE(ABORT, 'held'); END");
  // The warning is written during the opening, so the opening itself runs inside the capture.
  std::string log = captured_log([&] { lib.reopen(); });
  EXPECT_TRUE(lib.core().get_nibbet_including_deleted(n.id));
  EXPECT_NE(log.find("WARN expired Nibbet Trash could not be fully purged error=\"database error: "
                     "held\""),
            std::string::npos)
      << log;
}

TEST(LibraryTrash, CrashBetweenCommitAndRemovalLeavesThePathsQueued) {
  Library lib;
  Nibbet n = lib.add_titled(lib.inbox(), "x");
  {
    // What a deletion does up to its commit; the process then dies before
    // it works off the queue.
    auto conn = lib.core().conn();
    ASSERT_TRUE(conn);
    auto tx = db::Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    // The views point into `n.id`, which must stay alive until the call returns.
    std::vector<std::string_view> ids{n.id};
    ASSERT_TRUE(nibbets::hard_delete_nibbets_in_conn(**conn, ids));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_TRUE(all_exist(lib, files_of(n)));
  // One row each for the original, the thumbnail and the preview. The rows were committed with the
  // deletion, so they are all the next opening needs to finish the work.
  EXPECT_EQ(lib.count("SELECT count(*) FROM pending_file_deletions"), 3);
  lib.reopen();
  EXPECT_TRUE(none_exist(lib, files_of(n)));
  EXPECT_EQ(lib.count("SELECT count(*) FROM pending_file_deletions"), 0);
}

TEST(LibraryTrash, FailedDeletionRemovesNoFile) {
  Library lib;
  Nibbet n = lib.add_titled(lib.inbox(), "x");
  // The trigger fires on the asset row, late in the deletion, so the changes made before it have
  // to be rolled back. The item being found and the queue being empty show that they were.
  lib.exec(
      "CREATE TRIGGER no_delete BEFORE DELETE ON assets BEGIN SELECT RAISE(ABORT, 'held'); END");
  auto r = lib.core().delete_nibbet_with_policy(n.id, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database error: held");
  EXPECT_TRUE(all_exist(lib, files_of(n)));
  EXPECT_TRUE(lib.core().get_nibbet(n.id));
  EXPECT_EQ(lib.count("SELECT count(*) FROM pending_file_deletions"), 0);
}

TEST(LibraryCleanupQueue, WorksOffTheQueue) {
  Library lib;
  fs::create_directories(lib.file("thumbnails/dir"));
  std::ofstream(lib.file("thumbnails/a.png")) << "a";
  {
    auto conn = lib.core().conn();
    // One path for each outcome: a file, a missing file, a path that leads out of the library, a
    // folder where a file is expected, and an empty text. The empty one is never queued, so five
    // paths give four rows.
    Strings paths{"thumbnails/a.png", "thumbnails/missing.png", "../outside.png", "thumbnails/dir",
                  ""};
    ASSERT_TRUE(nibbets::enqueue_cleanup_paths(**conn, paths));
  }
  EXPECT_EQ(lib.count("SELECT count(*) FROM pending_file_deletions"), 4);
  auto report = lib.core().retry_pending_file_cleanup();
  ASSERT_TRUE(report);
  // The missing file counts as removed, since the wanted state is reached. The outside path and
  // the folder are deferred: their rows stay, with the reason in `last_error`.
  EXPECT_EQ(report->removed, 2u);
  EXPECT_EQ(report->deferred, 2u);
  EXPECT_FALSE(fs::exists(lib.file("thumbnails/a.png")));
  EXPECT_TRUE(fs::exists(lib.file("thumbnails/dir")));
  EXPECT_EQ(lib.text("SELECT last_error FROM pending_file_deletions WHERE relative_path = ?1",
                     "../outside.png"),
            "path is outside the Nibbet vault: ../outside.png");
  // Only the start is compared, because the rest is the system's own wording.
  EXPECT_TRUE(lib.text("SELECT last_error FROM pending_file_deletions WHERE relative_path = ?1",
                       "thumbnails/dir")
                  ->starts_with("file system error: "));

  // Queueing again keeps the row; the next run counts it again.
  {
    auto conn = lib.core().conn();
    ASSERT_TRUE(nibbets::enqueue_cleanup_paths(**conn, std::string_view("../outside.png")));
  }
  report = lib.core().retry_pending_file_cleanup();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->deferred, 2u);
  // One attempt from each run. Queueing the path again in between neither added a second row nor
  // set the count back.
  EXPECT_EQ(lib.count("SELECT attempts FROM pending_file_deletions WHERE relative_path = "
                      "'../outside.png'"),
            2);
}

TEST(LibraryCleanupQueue, NeverRemovesAFileARowStillNames) {
  Library lib;
  Nibbet kept = lib.add_titled(lib.inbox(), "kept");
  ItemSpec legacy;
  legacy.legacy = true;
  Nibbet old = lib.add(legacy);
  // An asset whose row has no preview: readers show the membership's copy.
  Nibbet bare = lib.add_titled(lib.inbox(), "bare");
  lib.exec("UPDATE assets SET preview_path = NULL WHERE id = '" + *bare.asset_id + "'");
  lib.exec(
      "INSERT INTO asset_preview_cache (asset_id, fingerprint, tier, relative_path, byte_size, "
      "last_access) VALUES ('" +
      *kept.asset_id + "', 'f', 3200, 'previews/cached.png', 1, 0)");
  std::ofstream(lib.file("previews/cached.png")) << "c";
  // Collects a path from each kind of row that can name a file: an item with an asset, an item
  // without one, an item whose asset lacks the preview, and the preview cache.
  Strings named = files_of(kept);
  for (const auto& p : files_of(old)) named.push_back(p);
  named.push_back(*bare.preview_path);
  named.push_back("previews/cached.png");
  {
    auto conn = lib.core().conn();
    ASSERT_TRUE(nibbets::enqueue_cleanup_paths(**conn, named));
  }
  auto report = lib.core().retry_pending_file_cleanup();
  ASSERT_TRUE(report);
  // A path still in use is neither removed nor deferred. Its row is simply dropped, so the queue
  // ends empty and both counts stay 0.
  EXPECT_EQ(report->removed, 0u);
  EXPECT_EQ(report->deferred, 0u);
  EXPECT_TRUE(all_exist(lib, named));
  EXPECT_EQ(lib.count("SELECT count(*) FROM pending_file_deletions"), 0);
}

TEST(LibraryCleanupQueue, OrphanAssetCleanup) {
  Library lib;
  Nibbet n = lib.add_titled(lib.inbox(), "x");
  auto conn = lib.core().conn();
  // False means the asset still has a membership and nothing was changed.
  auto kept = nibbets::enqueue_orphan_asset_cleanup(**conn, *n.asset_id);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  // Removes the memberships behind the library's back, which leaves the asset row without a user.
  // The second call then answers true, deletes that row and queues its three files.
  ASSERT_TRUE((*conn)->run("DELETE FROM nibbets"));
  auto removed = nibbets::enqueue_orphan_asset_cleanup(**conn, *n.asset_id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(*(*conn)->query_int64("SELECT count(*) FROM pending_file_deletions"), 3);
  // An asset that is gone already: nothing to do.
  EXPECT_TRUE(nibbets::enqueue_asset_cleanup_and_delete(**conn, *n.asset_id));
}

}  // namespace
}  // namespace nibbet
