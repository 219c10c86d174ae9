// Trashing, restoring and emptying many items at once: the work runs in
// several short transactions, and the outcome must be the one of the single
// transaction it replaces (all or nothing for trash and restore, every
// derived structure kept right, files removed only after their rows went).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "nibbet/store/schema.hpp"
#include "nibbet/store/sql_functions.hpp"
#include "nibbet/store/trash.hpp"
#include "nibbet/testing/library_fixture.hpp"
#include "nibbet/testing/temp_dir.hpp"

namespace nibbet {
namespace {

using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// More than the first step of a bulk operation takes, so that every
// operation below runs in several transactions.
constexpr std::size_t kMany = 3 * trash::Pacer::kFirst + 7;

struct Bulk {
  Library lib;
  std::string frame;
  Strings ids;
  std::vector<Nibbet> items;

  explicit Bulk(std::size_t n = kMany) {
    frame = lib.frame("Many");
    add_items(n);
  }

  // In place of items an earlier case deleted for good.
  void add_items(std::size_t n) {
    ids.clear();
    items.clear();
    for (std::size_t i = 0; i < n; ++i) {
      ItemSpec s;
      s.frame_id = i % 3 == 0 ? lib.inbox() : frame;
      s.title = fmt::format("harbour {} light", i);
      s.mime_type = i % 2 ? "image/png" : "image/jpeg";
      s.width = 100 + static_cast<std::int64_t>(i % 5);
      s.palette = {{200, 40, 40, 0.6}};
      items.push_back(lib.add(s));
      ids.push_back(items.back().id);
    }
  }

  // What the rows look like, to tell that a failed batch left them alone.
  Strings states() const {
    Strings out;
    auto conn = lib.core().conn();
    auto stmt = (*conn)->prepare(
        "SELECT id || '|' || COALESCE(deleted_at, '-') || '|' || COALESCE(delete_after, '-') || "
        "'|' || updated_at FROM nibbets ORDER BY id");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) out.push_back(*stmt->text_at(0));
    return out;
  }
};

// Every trashed item's and frame's time runs out.
void expire_trash(const Library& lib) {
  lib.exec(
      "UPDATE nibbets SET delete_after = '2000-01-01T00:00:00+00:00' WHERE deleted_at IS NOT "
      "NULL");
  lib.exec(
      "UPDATE frames SET delete_after = '2000-01-01T00:00:00+00:00' WHERE deleted_at IS NOT "
      "NULL");
}

// Only whether a batch went through, and its error when not.
Status outcome(const Result<std::uint64_t>& r) {
  if (!r) return fail(r.error());
  return {};
}

Strings page_ids(const Library& lib, PageScope scope) {
  auto page = lib.core().list_nibbet_ids_at_revision(scope, {});
  EXPECT_TRUE(page) << page.error().message();
  return page.value_or(Strings{});
}

// The page query's kept structures answer as the rows say: counts per scope
// (facet groups), text (search index) and colour (colour index), checked
// against what the rows give directly.
void expect_structures_right(const Library& lib, const std::string& step) {
  for (bool trashed : {false, true}) {
    auto page = lib.core().list_nibbet_page_snapshot({.trashed = trashed}, {.limit = 1});
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, static_cast<std::uint64_t>(lib.count(fmt::format(
                               "SELECT count(*) FROM nibbets n JOIN frames f ON f.id = n.frame_id "
                               "WHERE n.deleted_at IS {} NULL AND f.deleted_at IS NULL",
                               trashed ? "NOT" : ""))))
        << step;
    PageScope text{.trashed = trashed};
    text.filter.query = "harbour 1";
    Strings expected_text;
    {
      auto conn = lib.core().conn();
      auto stmt = (*conn)->prepare(fmt::format(
          "SELECT n.id FROM nibbets n JOIN frames f ON f.id = n.frame_id WHERE n.deleted_at IS {} "
          "NULL AND f.deleted_at IS NULL AND n.title LIKE '%harbour 1%' ORDER BY n.id",
          trashed ? "NOT" : ""));
      ASSERT_TRUE(stmt);
      while (*stmt->step()) expected_text.push_back(*stmt->text_at(0));
    }
    Strings found = page_ids(lib, text);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected_text) << step;
  }
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_facet_counts WHERE items < 0"), 0) << step;
  EXPECT_EQ(lib.count("SELECT sum(items) FROM nibbet_facet_counts"),
            lib.count("SELECT count(*) FROM nibbets"))
      << step;
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_search WHERE rowid NOT IN (SELECT rowid FROM "
                      "nibbets)"),
            0)
      << step;
  EXPECT_EQ(lib.count("SELECT count(*) FROM palette_search_colors WHERE asset_id NOT IN (SELECT "
                      "id FROM assets)"),
            0)
      << step;
  EXPECT_EQ(lib.count("SELECT count(*) FROM palette_search_colors"),
            lib.count("SELECT count(*) FROM asset_palette_colors"))
      << step;
  EXPECT_EQ(lib.count("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"),
            0)
      << step;
}

Strings rows_of(const Library& lib, const std::string& sql) {
  auto conn = lib.core().conn();
  EXPECT_TRUE(conn);
  auto rows = (*conn)->query_texts(sql);
  EXPECT_TRUE(rows) << rows.error().message() << " in " << sql;
  return rows.value_or(Strings{});
}

// What the derived structures hold: the facet groups, the sort keys, the
// colour index and the search index's entries ("rowid|body"), with the
// items the search index lists as stale (tested one by one, not indexed).
struct Derived {
  Strings groups, keys, colours, entries;
  std::set<std::string> stale;

  static Derived of(const Library& lib) {
    Derived d;
    d.groups = rows_of(lib,
                       "SELECT frame_id || '|' || trashed || '|' || mime || '|' || orientation || "
                       "'|' || items FROM nibbet_facet_counts WHERE items <> 0 ORDER BY 1");
    d.keys = rows_of(lib,
                     "SELECT item || '|' || id || '|' || trashed || '|' || COALESCE(name, '-') || "
                     "'|' || frame_id || '|' || size || '|' || mime || '|' || orientation FROM "
                     "nibbet_sort_keys ORDER BY item");
    d.colours = rows_of(lib,
                        "SELECT cell || '|' || lab_b || '|' || asset_id || '|' || rank FROM "
                        "palette_search_colors ORDER BY 1");
    d.entries = rows_of(lib, "SELECT rowid || '|' || body FROM nibbet_search ORDER BY rowid");
    for (std::string& id : rows_of(lib, "SELECT CAST(id AS TEXT) FROM nibbet_search_stale")) {
      d.stale.insert(std::move(id));
    }
    return d;
  }

  // The entries of the items not listed stale.
  Strings indexed() const {
    Strings out;
    for (const std::string& e : entries) {
      if (!stale.contains(e.substr(0, e.find('|')))) out.push_back(e);
    }
    return out;
  }
};

// What the opening adds to the schema the migrations make: the derived
// structures, each built by a new opening from the rows.
std::vector<std::pair<std::string, std::string>> derived_objects(const Library& lib) {
  auto fresh = db::Connection::open(":memory:", kOpenFlags);
  EXPECT_TRUE(fresh);
  EXPECT_TRUE(nibbets::register_sql_functions(*fresh));
  EXPECT_TRUE(schema::run_migrations(*fresh));
  const std::string objects =
      "SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('index', 'table', 'trigger') "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY 1";
  auto base = fresh->query_texts(objects);
  EXPECT_TRUE(base);
  std::set<std::string> made(base->begin(), base->end());
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& o : rows_of(lib, objects)) {
    if (made.contains(o)) continue;
    out.emplace_back(o.substr(0, o.find(' ')), o.substr(o.find(' ') + 1));
  }
  return out;
}

// Every derived structure kept through the bulk writes holds what a build
// from scratch gives: they are dropped and a new opening builds them again.
// The search index may list items as stale instead of indexing them, as
// long as each item is either.
void expect_derived_as_rebuilt(Library& lib, const std::string& step) {
  const Derived kept = Derived::of(lib);
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbets WHERE rowid NOT IN (SELECT rowid FROM "
                      "nibbet_search) AND rowid NOT IN (SELECT id FROM nibbet_search_stale)"),
            0)
      << step;
  const auto objects = derived_objects(lib);
  ASSERT_FALSE(objects.empty());
  // Triggers, then the search index (with its own tables), then the rest.
  for (const char* kind : {"trigger", "table", "index"}) {
    for (const auto& [type, name] : objects) {
      if (type != kind) continue;
      lib.exec(fmt::format("DROP {} IF EXISTS \"{}\"",
                           type == "table"   ? "TABLE"
                           : type == "index" ? "INDEX"
                                             : "TRIGGER",
                           name));
    }
    if (std::string(kind) == "trigger") lib.exec("DROP TABLE IF EXISTS nibbet_search");
  }
  lib.reopen();
  const Derived built = Derived::of(lib);
  EXPECT_EQ(kept.groups, built.groups) << step;
  EXPECT_EQ(kept.keys, built.keys) << step;
  EXPECT_EQ(kept.colours, built.colours) << step;
  Strings rebuilt;
  for (const std::string& e : built.entries) {
    if (!kept.stale.contains(e.substr(0, e.find('|')))) rebuilt.push_back(e);
  }
  EXPECT_EQ(kept.indexed(), rebuilt) << step;
}

// Every item row trashed, restored or deleted on the library's connection
// takes a millisecond more, as on a slow disk: a chunk then takes few rows,
// and a step takes several chunks in its transaction.
void slow_rows(const Library& lib) {
  auto conn = lib.core().conn();
  ASSERT_TRUE(conn);
  auto pause = [](sqlite3_context* ctx, int, sqlite3_value**) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sqlite3_result_null(ctx);
  };
  ASSERT_EQ(sqlite3_create_function_v2((*conn)->raw(), "bulk_test_pause", 0, SQLITE_UTF8, nullptr,
                                       pause, nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE((*conn)->execute(
      "CREATE TEMP TRIGGER bulk_test_slow_write AFTER UPDATE OF deleted_at ON main.nibbets BEGIN "
      "SELECT bulk_test_pause(); END; CREATE TEMP TRIGGER bulk_test_slow_delete AFTER DELETE ON "
      "main.nibbets BEGIN SELECT bulk_test_pause(); END"));
}

TEST(LibraryBulkTrash, TrashAndRestoreManyInStepsWithProgress) {
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow rows" : "quick rows");
    Bulk b(slow ? 3 * kMany : kMany);
    if (slow) slow_rows(b.lib);
    const std::size_t n = b.ids.size();
    std::vector<BulkProgress> seen;
    auto note = [&](const BulkProgress& p) { seen.push_back(p); };
    auto trashed = b.lib.core().delete_nibbets_with_policy(b.ids, 30, note);
    ASSERT_TRUE(trashed) << trashed.error().message();
    EXPECT_EQ(*trashed, n);
    ASSERT_GT(seen.size(), 1u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].done, seen[i - 1].done);
    EXPECT_EQ(seen.back().done, n);
    EXPECT_EQ(seen.back().total, n);
    // One time for the whole batch, as one transaction would write it.
    EXPECT_EQ(b.lib.count("SELECT count(DISTINCT deleted_at || delete_after || updated_at) FROM "
                          "nibbets"),
              1);
    EXPECT_EQ(b.lib.count("SELECT count(*) FROM nibbets WHERE unixepoch(delete_after) - "
                          "unixepoch(deleted_at) = 30 * 86400"),
              static_cast<std::int64_t>(n));
    expect_structures_right(b.lib, "trashed");
    expect_derived_as_rebuilt(b.lib, "trashed");
    if (slow) slow_rows(b.lib);  // the new opening's connection

    seen.clear();
    auto restored = b.lib.core().restore_nibbets(b.ids, note);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(*restored, n);
    ASSERT_GT(seen.size(), 1u);
    EXPECT_EQ(seen.back().done, n);
    EXPECT_EQ(b.lib.count("SELECT count(*) FROM nibbets WHERE deleted_at IS NULL AND delete_after "
                          "IS NULL"),
              static_cast<std::int64_t>(n));
    expect_structures_right(b.lib, "restored");
    expect_derived_as_rebuilt(b.lib, "restored");
  }
}

TEST(LibraryBulkTrash, ABatchThatFailsLateChangesNothing) {
  Bulk b;
  const std::string trashed_frame = b.lib.frame("Gone");
  ItemSpec s;
  s.frame_id = trashed_frame;
  const Nibbet in_trashed_frame = b.lib.add(s);
  ASSERT_TRUE(b.lib.core().delete_nibbets_with_policy({b.ids[0]}, 5));
  ASSERT_TRUE(b.lib.core().delete_nibbets_with_policy({in_trashed_frame.id}, 5));
  ASSERT_TRUE(b.lib.core().delete_frame_with_policy(trashed_frame, 5));
  Strings rest(b.ids.begin() + 1, b.ids.end());

  struct Case {
    std::string name;
    std::function<Status(const Bulk&)> run;
    std::string error;
  };
  const Case cases[] = {
      {"trash with a missing id last",
       [&](const Bulk& x) {
         Strings ids = rest;
         ids.push_back("no-such-item");
         return outcome(x.lib.core().delete_nibbets_with_policy(ids, 30));
       },
       "Active Nibbet was not found"},
      {"trash with a trashed id last",
       [&](const Bulk& x) {
         Strings ids = rest;
         ids.push_back(b.ids[0]);
         return outcome(x.lib.core().delete_nibbets_with_policy(ids, 30));
       },
       "Active Nibbet was not found"},
      {"restore with a missing id last",
       [&](const Bulk& x) {
         Strings ids{b.ids[0]};
         ids.insert(ids.end(), rest.begin(), rest.end());
         ids.push_back("no-such-item");
         return outcome(x.lib.core().restore_nibbets(ids));
       },
       "Nibbet was not found"},
      {"restore with an item of a trashed frame last",
       [&](const Bulk& x) {
         Strings ids{b.ids[0]};
         ids.push_back(in_trashed_frame.id);
         ids.insert(ids.begin() + 1, rest.begin(), rest.end());
         return outcome(x.lib.core().restore_nibbets(ids));
       },
       "invalid input: restore the containing Frame before restoring this Nibbet"},
  };
  for (const Case& c : cases) {
    const Strings before = b.states();
    Status s = c.run(b);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
    EXPECT_EQ(b.states(), before) << c.name;
  }
}

// Another writer changes an item between two steps, after the batch was
// checked: the steps already committed are put back, and the batch fails
// as the single transaction would have.
TEST(LibraryBulkTrash, AChangeBetweenStepsUndoesTheStepsBefore) {
  for (auto [restore, slow] : {std::pair{false, false}, std::pair{true, false},
                               std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(slow ? "slow rows" : "quick rows");
    Bulk b(slow ? 3 * kMany : kMany);
    if (slow) slow_rows(b.lib);
    if (restore) {
      ASSERT_TRUE(b.lib.core().delete_nibbets_with_policy(b.ids, 9));
    }
    const Strings before = b.states();
    auto other = NibbetCore::from_paths(AppPaths(b.lib.root()));
    ASSERT_TRUE(other);
    const std::string last = b.ids.back();
    bool changed = false;
    auto meddle = [&](const BulkProgress&) {
      if (changed) return;
      changed = true;
      // Trashing it makes it fail the trash; a missing frame makes it fail the restore.
      if (restore) {
        ASSERT_TRUE(other->delete_frame_with_policy(b.frame, 3));
      } else {
        ASSERT_TRUE(other->delete_nibbets_with_policy({last}, 3));
      }
    };
    Status s = restore ? outcome(b.lib.core().restore_nibbets(b.ids, meddle))
                       : outcome(b.lib.core().delete_nibbets_with_policy(b.ids, 30, meddle));
    ASSERT_TRUE(changed);
    ASSERT_FALSE(s) << (restore ? "restore" : "trash");
    Strings after = b.states();
    // Everything but the other writer's own change is as it was.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
    EXPECT_EQ(differing, restore ? 0u : 1u);
    expect_structures_right(b.lib, restore ? "restore undone" : "trash undone");
  }
}

TEST(LibraryBulkTrash, EmptyingInStepsKeepsEveryStructureRight) {
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow rows" : "quick rows");
    Bulk b(slow ? 4 * kMany : kMany);
    if (slow) slow_rows(b.lib);
    // Trashed items, some sharing their asset with an item that stays, an
    // item without an asset, and a trashed frame holding active items.
    ItemSpec shared;
    shared.share_asset_of = b.ids[1];
    shared.frame_id = b.lib.inbox();
    const Nibbet keeper = b.lib.add(shared);
    ItemSpec legacy;
    legacy.legacy = true;
    legacy.frame_id = b.frame;
    const Nibbet old = b.lib.add(legacy);
    const std::string doomed = b.lib.frame("Doomed");
    const std::string below = b.lib.frame("Below", doomed);
    Strings in_doomed;
    for (int i = 0; i < 300; ++i) {
      ItemSpec s;
      s.frame_id = i % 2 ? doomed : below;
      s.title = fmt::format("harbour {} doomed", i);
      in_doomed.push_back(b.lib.add(s).id);
    }
    Strings trash(b.ids.begin() + 1, b.ids.end());
    trash.push_back(old.id);
    ASSERT_TRUE(b.lib.core().delete_nibbets_with_policy(trash, 30));
    ASSERT_TRUE(b.lib.core().delete_frame_with_policy(doomed, 30));
    expect_structures_right(b.lib, "before emptying");

    std::vector<BulkProgress> seen;
    auto report = b.lib.core().empty_trash([&](const BulkProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->nibbets, trash.size());
    EXPECT_EQ(report->frames, 2u);
    // Every asset but the shared one, and those of the doomed frames.
    EXPECT_EQ(report->assets, trash.size() - 2 + in_doomed.size());
    EXPECT_EQ(report->cleanup.removed, 3 * (report->assets + 1));
    EXPECT_EQ(report->cleanup.deferred, 0u);
    ASSERT_GT(seen.size(), 2u);
    EXPECT_EQ(seen.back().done, trash.size() + in_doomed.size());
    EXPECT_EQ(seen.back().total, seen.back().done);

    EXPECT_EQ(b.lib.count("SELECT count(*) FROM nibbets"), 2);  // the first item and the keeper
    EXPECT_EQ(b.lib.count("SELECT count(*) FROM pending_file_deletions"), 0);
    EXPECT_TRUE(fs::exists(b.lib.file(keeper.original_path)));
    EXPECT_FALSE(fs::exists(b.lib.file(old.original_path)));
    EXPECT_FALSE(fs::exists(b.lib.file(b.items.back().thumbnail_path)));
    EXPECT_FALSE(b.lib.core().get_frame(below));
    expect_structures_right(b.lib, "emptied");
    expect_derived_as_rebuilt(b.lib, "emptied");
  }
}

// The purge takes expired frame groups in steps too, oldest first, and a
// group whose time was renewed before the purge reaches it stays with its
// items.
TEST(LibraryBulkTrash, APurgeTakesExpiredFrameGroupsInSteps) {
  Library lib;
  const std::string old = lib.frame("Old");
  const std::string below = lib.frame("Below", old);
  const std::string kept = lib.frame("Kept");
  for (std::size_t i = 0; i < kMany; ++i) lib.add_titled(i % 2 ? old : below, "old");
  const Nibbet stays = lib.add_titled(kept, "kept");
  ASSERT_TRUE(lib.core().delete_frame_with_policy(old, 30));
  ASSERT_TRUE(lib.core().delete_frame_with_policy(kept, 30));
  // Opened before the time runs out: an opening purges.
  auto other = NibbetCore::from_paths(AppPaths(lib.root()));
  ASSERT_TRUE(other);
  expire_trash(lib);
  lib.exec("UPDATE frames SET deleted_at = '2001-01-01T00:00:00+00:00' WHERE id = '" + kept + "'");
  lib.exec(
      "UPDATE frames SET deleted_at = '2000-06-01T00:00:00+00:00' WHERE deleted_at IS NOT "
      "NULL AND id <> '" +
      kept + "'");

  std::size_t steps = 0;
  auto report = lib.core().purge_expired_trash([&](const BulkProgress&) {
    if (++steps == 1) {
      // Restored and trashed again: its new time has not run out.
      ASSERT_TRUE(other->restore_frame(kept));
      ASSERT_TRUE(other->delete_frame_with_policy(kept, 30));
    }
  });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_GT(steps, 2u);
  EXPECT_EQ(report->frames, 2u);
  EXPECT_EQ(report->assets, kMany);
  EXPECT_FALSE(lib.core().get_frame(old));
  EXPECT_FALSE(lib.core().get_frame(below));
  EXPECT_TRUE(lib.core().get_nibbet_including_deleted(stays.id));
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbets"), 1);
  expect_structures_right(lib, "purged");
}

// An emptying cut off between two steps (here: another writer makes the
// next step fail) leaves what it had not reached in the trash with its
// files, and has removed only the files of rows it deleted.
TEST(LibraryBulkTrash, AnEmptyingCutOffKeepsWhatItDidNotReach) {
  Bulk b;
  ASSERT_TRUE(b.lib.core().delete_nibbets_with_policy(b.ids, 30));
  auto other = NibbetCore::from_paths(AppPaths(b.lib.root()));
  ASSERT_TRUE(other);
  std::size_t steps = 0;
  std::string restored;
  auto report = b.lib.core().empty_trash([&](const BulkProgress&) {
    if (++steps != 1) return;
    // An item the emptying has not reached comes back meanwhile, and then
    // the library refuses further deletions.
    {
      auto conn = other->conn();
      auto stmt = (*conn)->prepare(
          "SELECT id FROM nibbets WHERE deleted_at IS NOT NULL ORDER BY id LIMIT 1");
      ASSERT_TRUE(stmt && *stmt->step());
      restored = *stmt->text_at(0);
    }
    auto back = other->restore_nibbets({restored});
    auto conn = other->conn();
    ASSERT_TRUE((*conn)->execute(
        "CREATE TRIGGER refuse BEFORE DELETE ON nibbets BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END"));
    ASSERT_TRUE(back) << back.error().message();
  });
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "database error: refused");
  const std::int64_t left = b.lib.count("SELECT count(*) FROM nibbets");
  EXPECT_GT(left, 0);
  EXPECT_LT(left, static_cast<std::int64_t>(kMany));
  EXPECT_TRUE(b.lib.core().get_nibbet(restored));
  for (const Nibbet& n : b.items) {
    const bool row = b.lib.core().get_nibbet_including_deleted(n.id).has_value();
    EXPECT_EQ(fs::exists(b.lib.file(n.original_path)), row) << n.id;
  }
  EXPECT_EQ(b.lib.count("SELECT count(*) FROM pending_file_deletions"), 0);
  b.lib.exec("DROP TRIGGER refuse");
  auto rest = b.lib.core().empty_trash();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(b.lib.count("SELECT count(*) FROM nibbets"), 1);
  expect_structures_right(b.lib, "emptied after the cut");
}

// Emptying and the purge list what is in the trash when they begin, and
// take each listed item as it is when its step comes: what another writer
// trashes meanwhile (its time run out, for the purge) goes too, and a
// listed item restored meanwhile (its time renewed, for the purge) stays.
TEST(LibraryBulkTrash, WhatChangesMeanwhileIsTakenAsItIsAtItsStep) {
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purge" : "empty");
    Bulk b;
    const std::string stays = b.ids[0], late = b.ids[1];
    const Strings trash(b.ids.begin() + 2, b.ids.end());
    ASSERT_TRUE(b.lib.core().delete_nibbets_with_policy(trash, 30));
    // Opened before the time runs out: an opening purges.
    auto other = NibbetCore::from_paths(AppPaths(b.lib.root()));
    ASSERT_TRUE(other);
    if (purge) expire_trash(b.lib);
    std::size_t steps = 0;
    std::string renewed;
    auto progress = [&](const BulkProgress&) {
      if (++steps != 1) return;
      ASSERT_TRUE(other->delete_nibbets_with_policy({late}, 30));
      {
        auto conn = other->conn();
        if (purge) {
          ASSERT_TRUE((*conn)->execute(
              "UPDATE nibbets SET delete_after = '2000-01-01T00:00:00+00:00' WHERE deleted_at IS "
              "NOT NULL AND delete_after > '2001'"));
        }
        // The last one listed, which no step has reached yet.
        auto left = (*conn)->query_texts(
            "SELECT id FROM nibbets WHERE deleted_at IS NOT NULL AND id <> ?1 ORDER BY rowid DESC "
            "LIMIT 1",
            late);
        ASSERT_TRUE(left && left->size() == 1);
        renewed = left->front();
        if (purge) {
          ASSERT_TRUE((*conn)->run(
              "UPDATE nibbets SET delete_after = '2999-01-01T00:00:00+00:00' WHERE id = ?1",
              renewed));
          return;
        }
      }
      ASSERT_TRUE(other->restore_nibbets({renewed}));
    };
    auto report =
        purge ? b.lib.core().purge_expired_trash(progress) : b.lib.core().empty_trash(progress);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_GT(steps, 2u);
    Strings left = rows_of(b.lib, "SELECT id FROM nibbets ORDER BY id");
    Strings expected = {stays, renewed};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(report->nibbets, trash.size());
    expect_structures_right(b.lib, purge ? "purged" : "emptied");
  }
}

// A writer of another connection (a second window, the capture process)
// takes the write lock between two steps of each bulk operation and holds
// it while the operation wants its next step: the operation waits for it
// instead of failing, and goes on after its commit.
TEST(LibraryBulkTrash, AnotherWriterGetsInBetweenSteps) {
  Bulk b;
  const std::int64_t n = static_cast<std::int64_t>(kMany);
  const std::string trashed = "SELECT count(*) FROM nibbets WHERE deleted_at IS NOT NULL";
  struct Case {
    std::string name;
    std::function<Status(const BulkProgressFn&)> run;
    std::int64_t trashed_after;
  };
  const Case cases[] = {
      {"trash",
       [&](const BulkProgressFn& p) {
         return outcome(b.lib.core().delete_nibbets_with_policy(b.ids, 30, p));
       },
       n},
      {"restore",
       [&](const BulkProgressFn& p) { return outcome(b.lib.core().restore_nibbets(b.ids, p)); }, 0},
      {"empty",
       [&](const BulkProgressFn& p) -> Status {
         NIBBET_TRY(b.lib.core().delete_nibbets_with_policy(b.ids, 30));
         auto report = b.lib.core().empty_trash(p);
         if (!report) return fail(report.error());
         return {};
       },
       0},
      {"purge",
       [&](const BulkProgressFn& p) -> Status {
         b.add_items(kMany);
         NIBBET_TRY(b.lib.core().delete_nibbets_with_policy(b.ids, 30));
         expire_trash(b.lib);
         auto report = b.lib.core().purge_expired_trash(p);
         if (!report) return fail(report.error());
         return {};
       },
       0},
  };
  for (const Case& c : cases) {
    auto opened = db::Connection::open(b.lib.root() / "nibbet.db", kOpenFlags);
    ASSERT_TRUE(opened);
    db::Connection other = std::move(*opened);
    ASSERT_TRUE(other.execute("PRAGMA busy_timeout = 5000"));
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, holding = false;
    std::optional<std::int64_t> seen;
    std::thread writer([&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return asked; });
      auto tx = db::Transaction::begin(other);
      holding = true;
      changed.notify_all();
      lock.unlock();
      if (!tx) return;
      auto count = other.query_int64(trashed);
      if (count && *count) seen = **count;
      if (other.run("INSERT INTO tags (id, name, created_at) VALUES (?1, ?1, '2026-01-01')",
                    c.name)) {
        (void)tx->commit();
      }
    });
    std::size_t steps = 0;
    Status done = c.run([&](const BulkProgress&) {
      if (++steps != 1) return;
      std::unique_lock lock(mutex);
      asked = true;
      changed.notify_all();
      changed.wait(lock, [&] { return holding; });
    });
    {
      // An operation of one step never asks.
      std::lock_guard lock(mutex);
      asked = true;
      changed.notify_all();
    }
    writer.join();
    ASSERT_TRUE(done) << c.name << ": " << done.error().message();
    EXPECT_GT(steps, 2u) << c.name;
    // The writer's transaction saw the operation half done, and committed.
    ASSERT_TRUE(seen.has_value()) << c.name;
    EXPECT_GT(*seen, 0) << c.name;
    EXPECT_LT(*seen, n) << c.name;
    EXPECT_EQ(b.lib.count(trashed), c.trashed_after) << c.name;
    EXPECT_EQ(b.lib.count("SELECT count(*) FROM tags WHERE name = '" + c.name + "'"), 1) << c.name;
  }
  expect_structures_right(b.lib, "after the other writer");
}

// A bulk operation's commits leave the copying of the WAL to a checkpointer
// of its own, running beside the steps: by the time the operation returns,
// the database file alone holds what it did.
TEST(LibraryBulkTrash, TheDatabaseFileAloneHoldsWhatABulkOperationDid) {
  Bulk b;
  const std::string trashed = "SELECT count(*) FROM nibbets WHERE deleted_at IS NOT NULL";
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string sql;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"trash", [&] { return outcome(b.lib.core().delete_nibbets_with_policy(b.ids, 30)); },
       trashed, static_cast<std::int64_t>(kMany)},
      {"restore", [&] { return outcome(b.lib.core().restore_nibbets(b.ids)); }, trashed, 0},
      {"empty",
       [&]() -> Status {
         NIBBET_TRY(b.lib.core().delete_nibbets_with_policy(b.ids, 30));
         auto report = b.lib.core().empty_trash();
         if (!report) return fail(report.error());
         return {};
       },
       "SELECT count(*) FROM nibbets", 0},
      {"purge",
       [&]() -> Status {
         b.add_items(kMany);
         NIBBET_TRY(b.lib.core().delete_nibbets_with_policy(b.ids, 30));
         expire_trash(b.lib);
         auto report = b.lib.core().purge_expired_trash();
         if (!report) return fail(report.error());
         return {};
       },
       "SELECT count(*) FROM nibbets", 0},
  };
  for (const Case& c : cases) {
    Status done = c.run();
    ASSERT_TRUE(done) << c.name << ": " << done.error().message();
    testing::TempDir copy("nibbet-wal-copy");
    fs::copy_file(b.lib.root() / "nibbet.db", copy / "nibbet.db");
    auto opened = db::Connection::open(copy / "nibbet.db", kOpenFlags);
    ASSERT_TRUE(opened);
    auto n = opened->query_int64(c.sql);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->value_or(-1), c.expected) << c.name;
  }
}

TEST(LibraryBulkTrash, EmptyingLeavesAProtectedFrameBelowATrashedOneAlone) {
  Library lib;
  const std::string outer = lib.frame("Outer");
  const std::string inbox = lib.inbox();
  lib.exec("UPDATE frames SET parent_id = '" + outer + "' WHERE id = '" + inbox + "'");
  const Nibbet item = lib.add_titled(outer, "x");
  ASSERT_TRUE(lib.core().delete_frame_with_policy(outer, 3));
  auto report = lib.core().empty_trash();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "database error: Inbox is a protected Frame");
  EXPECT_TRUE(lib.core().get_nibbet_including_deleted(item.id));
  EXPECT_TRUE(fs::exists(lib.file(item.original_path)));
}

}  // namespace
}  // namespace nibbet
