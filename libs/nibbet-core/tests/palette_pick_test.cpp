// Picking a palette batch: the kept list of due assets follows every writer,
// and the pick it drives gives the assets and order of the statement that
// visits every asset.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "nibbet/store/palette_jobs.hpp"
#include "nibbet/store/schema.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

// The pick by its definition: every asset with its job row, those that need
// work, ordered by the priority item, the priority frame, any active item,
// then id.
Strings defined_pick(const Library& lib, const std::optional<std::string>& item,
                     const std::optional<std::string>& frame, std::int64_t now,
                     std::int64_t limit) {
  auto conn = lib.core().conn();
  // Work is marked by a missing job row, another version, another source hash, a pending retry
  // that has come due or a lapsed lease. COALESCE makes a NULL sha256 compare as ''; a bare NULL
  // would leave the <> neither true nor false and hide a mismatch. When ?3 or ?4 is NULL, its
  // comparison is never true, so that sort key is 0 for each asset and the next key decides. The
  // ?3 test does not look at deleted_at, so a trashed priority item still lifts its asset.
  auto stmt = (*conn)->prepare(
      "SELECT a.id FROM assets a LEFT JOIN asset_palettes p ON p.asset_id = a.id WHERE "
      "(p.asset_id IS NULL OR p.algorithm_version <> ?1 OR p.source_sha256 <> COALESCE(a.sha256, "
      "'') OR (p.status = 'pending' AND (p.next_retry_at IS NULL OR p.next_retry_at <= ?2)) OR "
      "(p.status = 'processing' AND p.lease_expires_at <= ?2)) ORDER BY EXISTS(SELECT 1 FROM "
      "nibbets n WHERE n.id = ?3 AND n.asset_id = a.id) DESC, EXISTS(SELECT 1 FROM nibbets n WHERE "
      "n.asset_id = a.id AND n.frame_id = ?4 AND n.deleted_at IS NULL) DESC, EXISTS(SELECT 1 FROM "
      "nibbets n WHERE n.asset_id = a.id AND n.deleted_at IS NULL) DESC, a.id ASC LIMIT ?5");
  EXPECT_TRUE(stmt);
  // The values fill ?1 to ?5 in this order. The item and the frame have the same type, so swapping
  // them would still compile and would ask for a different order.
  EXPECT_TRUE(stmt->bind_all(palette_jobs::ALGORITHM_VERSION, now, item, frame, limit));
  Strings out;
  while (*stmt->step()) out.push_back(*stmt->text_at(0));
  return out;
}

Strings kept_pick(const Library& lib, const std::optional<std::string>& item,
                  const std::optional<std::string>& frame, std::int64_t now, std::int64_t limit) {
  auto conn = lib.core().conn();
  auto picked = palette_jobs::pick_due_assets(**conn, item, frame, now, limit);
  // A failed pick is reported here and then compared as an empty list, so the test goes on to its
  // other combinations.
  EXPECT_TRUE(picked) << picked.error().message();
  return picked.value_or(Strings{});
}

// The kept list against what the job rows say, at any time.
void expect_due_list_right(const Library& lib, const std::string& step) {
  auto rows = [&](const std::string& sql) {
    Strings out;
    auto conn = lib.core().conn();
    auto stmt = (*conn)->prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().message();
    while (*stmt->step()) out.push_back(*stmt->text_at(0));
    return out;
  };
  // Both sides become sorted "id due_at" strings, so a missing entry, a surplus one and a wrong
  // time each show up as a difference. A time of 0 means due at once, and the first WHEN gives it
  // to a stale hash or version even if the row is pending with a retry at 900. A processing row
  // without a lease has no time to be listed under, hence the IS NOT NULL. The literal 1 has to
  // move together with ALGORITHM_VERSION, which defined_pick binds.
  EXPECT_EQ(rows("SELECT asset_id || ' ' || due_at FROM palette_due ORDER BY 1"),
            rows("SELECT a.id || ' ' || CASE WHEN p.asset_id IS NULL OR p.algorithm_version <> 1 "
                 "OR p.source_sha256 <> COALESCE(a.sha256, '') THEN 0 WHEN p.status = 'pending' "
                 "THEN COALESCE(p.next_retry_at, 0) ELSE p.lease_expires_at END FROM assets a "
                 "LEFT JOIN asset_palettes p ON p.asset_id = a.id WHERE p.asset_id IS NULL OR "
                 "p.algorithm_version <> 1 OR p.source_sha256 <> COALESCE(a.sha256, '') OR "
                 "p.status = 'pending' OR (p.status = 'processing' AND p.lease_expires_at IS NOT "
                 "NULL) ORDER BY 1"))
      << step;
}

// The tests pick items by position, so the order of the states is part of the contract: state i of
// round r is items[11 * r + i], the shared image is items[33], and the extra due items follow it.
// Adding or moving a state shifts the indices used below.
struct Mixed {
  Library lib;
  std::string frame, other;
  std::vector<Nibbet> items;

  // Assets in every job state, spread over two frames, some only in the
  // trash, some in both frames.
  Mixed(int extra_due = 0) {
    frame = lib.frame("Looked at");
    other = lib.frame("Other");
    const std::pair<std::string, std::string> states[] = {
        {"ready", ""},         {"empty", ""},          {"failed", ""},
        {"none", ""},          {"ready", "stale sha"}, {"ready", "old version"},
        {"pending", "NULL"},   {"pending", "100"},     {"pending", "900"},
        {"processing", "100"}, {"processing", "900"},
    };
    int n = 0;
    for (int round = 0; round < 3; ++round) {
      for (const auto& [status, detail] : states) {
        ItemSpec s;
        // Eleven states leave a remainder of 2 when divided by 3, so each round shifts the places:
        // state 0 has n = 0, 11 and 22 and lands in frame, the inbox and other. Over the three
        // rounds each state therefore occurs once in each place.
        s.frame_id = n % 3 == 0 ? frame : n % 3 == 1 ? other : lib.inbox();
        s.palette = {{10, 20, 30, 0.5}};
        if (status == "none") s.palette.clear();
        if (status != "ready" && status != "none") s.palette_status = status;
        if (detail == "stale sha") s.palette_sha = "other";
        if (detail == "old version") s.palette_version = 0;
        items.push_back(lib.add(s));
        const std::string& asset = *items.back().asset_id;
        if (status == "pending") {
          // The detail goes into the SQL unquoted, so "NULL" becomes a real NULL and "100" a
          // number.
          lib.exec(fmt::format("UPDATE asset_palettes SET next_retry_at = {} WHERE asset_id = '{}'",
                               detail, asset));
        }
        if (status == "processing") {
          lib.exec(
              fmt::format("UPDATE asset_palettes SET lease_expires_at = {}, lease_token = 't' "
                          "WHERE asset_id = '{}'",
                          detail, asset));
        }
        if (status == "none")
          lib.exec("DELETE FROM asset_palettes WHERE asset_id = '" + asset + "'");
        ++n;
      }
    }
    // The same image in both frames; an image whose only item is trashed.
    ItemSpec shared;
    shared.frame_id = frame;
    shared.share_asset_of = items[4].id;
    items.push_back(lib.add(shared));
    // Positions 7 and 18 are both the "pending, 100" state, one in other and one in frame, so the
    // trash holds due assets from each of the two frames.
    EXPECT_TRUE(lib.core().delete_nibbets_with_policy({items[7].id, items[18].id}, 3));
    // An asset without a job row is due at 0, so these are picked at each time the test tries.
    // Even ones go to frame and odd ones to other.
    for (int i = 0; i < extra_due; ++i) {
      ItemSpec s;
      s.frame_id = i % 2 ? other : frame;
      items.push_back(lib.add(s));
      lib.exec("DELETE FROM asset_palettes WHERE asset_id = '" + *items.back().asset_id + "'");
    }
  }
};

TEST(PalettePick, GivesTheDefinedAssetsInTheDefinedOrder) {
  // With few assets due the due list drives the pick; with many, the lists
  // in asset order do.
  for (int extra : {0, 400}) {
    Mixed m(extra);
    expect_due_list_right(m.lib, "built");
    const std::optional<std::string> none;
    // The priority items are none, one pending without a retry time, one whose job is ready and so
    // should not enter the pick by being preferred, one in the trash, and an id that does not
    // exist.
    const std::optional<std::string> items[] = {none, m.items[6].id, m.items[0].id, m.items[7].id,
                                                std::string("missing")};
    const std::optional<std::string> frames[] = {none, m.frame, m.other, std::string("missing")};
    // The stored times are 100 and 900: at 0 neither has come, at 500 the first has, at 1000 both
    // have.
    for (std::int64_t now : {0, 500, 1000}) {
      for (const auto& item : items) {
        for (const auto& frame : frames) {
          // The largest limit exceeds the 434 items of the bigger library, so the whole order is
          // compared, while the small ones check where the cut falls.
          for (std::int64_t limit : {1, 5, 25, 2000}) {
            EXPECT_EQ(kept_pick(m.lib, item, frame, now, limit),
                      defined_pick(m.lib, item, frame, now, limit))
                << "extra " << extra << " now " << now << " item " << item.value_or("-")
                << " frame " << frame.value_or("-") << " limit " << limit;
          }
        }
      }
    }
  }
}

TEST(PalettePick, TheDueListFollowsEveryWriter) {
  Mixed m;
  Library& lib = m.lib;
  const std::string asset = *m.items[6].asset_id;
  auto step = [&](const std::string& name, const std::string& sql) {
    lib.exec(sql);
    expect_due_list_right(lib, name);
  };
  // The batch claims what is due and records failures (no thumbnails here).
  auto batch = lib.core().process_palette_batch_in_frame(m.items[0].id, m.frame, 25);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_FALSE(batch->empty());
  expect_due_list_right(lib, "after a batch");
  ASSERT_TRUE(lib.core().retry_nibbet_palette(m.items[2].id));
  expect_due_list_right(lib, "after a retry");
  {
    // The block ends this use of the connection before expect_due_list_right asks for one again.
    auto conn = lib.core().conn();
    ASSERT_TRUE(palette_jobs::publish(**conn, asset, *m.items[6].sha256, {}));
  }
  expect_due_list_right(lib, "after a publish");
  step("asset bytes changed", "UPDATE assets SET sha256 = 'changed' WHERE id = '" + asset + "'");
  // Rows with an even rowid leave the current version, which makes their assets due at 0 whatever
  // their status.
  step("new algorithm", "UPDATE asset_palettes SET algorithm_version = 2 WHERE rowid % 2 = 0");
  // Position 3 began without a job row, but an earlier step may have given it one, so that row
  // goes first. The UPDATE then changes the key itself: the list has to follow the asset that
  // loses the row as well as the one that gains it.
  step("job moved", "DELETE FROM asset_palettes WHERE asset_id = '" + *m.items[3].asset_id +
                        "'; UPDATE asset_palettes SET asset_id = '" + *m.items[3].asset_id +
                        "' WHERE asset_id = '" + *m.items[9].asset_id + "'");
  // Removing a job row adds an entry here, because an asset without a row is due.
  step("job rows gone", "DELETE FROM asset_palettes WHERE status = 'failed'");
  // Processing rows lose the time they were listed under and have to leave the list.
  step("lease cleared", "UPDATE asset_palettes SET lease_expires_at = NULL");
  ItemSpec fresh;
  fresh.palette = {{1, 2, 3, 0.4}};
  lib.add(fresh);
  lib.add({});
  expect_due_list_right(lib, "after imports");
  ASSERT_TRUE(lib.core().delete_nibbets_with_policy({m.items[10].id, m.items[11].id}, 3));
  ASSERT_TRUE(lib.core().empty_trash());
  expect_due_list_right(lib, "after emptying the trash");
}

TEST(PalettePick, AnUpgradedLibraryListsItsDueAssets) {
  Library lib;
  ItemSpec ready;
  ready.palette = {{1, 2, 3, 0.5}};
  lib.add(ready);
  lib.add({});
  lib.add({});
  // As a library of the version before the list: no list, then the upgrade.
  lib.exec("DROP TABLE palette_due; PRAGMA user_version = 5");
  // In SQLite, dropping a table leaves triggers on other tables that write to it, so they are
  // dropped by name. Left in place, they would make this look unlike an older library.
  for (const char* trigger :
       {"asset_insert", "asset_delete", "asset_update", "job_insert", "job_delete", "job_update"}) {
    lib.exec(fmt::format("DROP TRIGGER IF EXISTS palette_due_{}", trigger));
  }
  lib.reopen();
  EXPECT_EQ(lib.count("PRAGMA user_version"), schema::kCurrentVersion);
  // The two items added without a palette are due; the one with a palette is not.
  EXPECT_EQ(lib.count("SELECT count(*) FROM palette_due"), 2);
  expect_due_list_right(lib, "upgraded");
}

}  // namespace
}  // namespace nibbet
