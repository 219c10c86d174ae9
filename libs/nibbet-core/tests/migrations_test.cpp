// Migrations from every older schema version, the merges of legacy
// duplicates, and the refusal of a newer version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nibbet/store/schema.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;
using testing::describe_schema;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::rows;
using testing::scalar;
using testing::TempDir;

using Rows = std::vector<std::string>;

// The schema every migration must end at: that of a library made new.
testing::SchemaDescription fresh_schema() {
  TempDir tmp;
  auto core = NibbetCore::from_paths(testing::make_paths(tmp / "vault"));
  if (!core) {
    ADD_FAILURE() << core.error().message();
    return {};
  }
  auto guard = core->conn();
  return describe_schema(**guard);
}

// The same without the page query's derived structures (its indexes, counts,
// search index and kept colours), which the opening adds after the
// migrations: what run_migrations alone ends at.
testing::SchemaDescription migrated_schema() {
  auto schema = fresh_schema();
  schema.indexes.erase("idx_nibbets_asset_scope");
  schema.indexes.erase("idx_nibbets_frame_date");
  schema.indexes.erase("idx_nibbets_trash_deleted");
  schema.indexes.erase("idx_nibbets_trash_date");
  schema.indexes.erase("idx_nibbets_active_date");
  for (std::string_view prefix :
       {"nibbet_facet_counts", "nibbet_tag_counts", "nibbet_search", "palette_search_colors",
        "nibbet_sort_keys", "nibbet_tag_order"}) {
    auto derived = [&](const auto& object) {
      return object.first.starts_with(prefix) ||
             object.first.starts_with("sqlite_autoindex_" + std::string(prefix));
    };
    std::erase_if(schema.columns, derived);
    std::erase_if(schema.indexes, derived);
    std::erase_if(schema.triggers, derived);
  }
  return schema;
}

// A library folder holding one of the fixtures as its database.
struct FixtureLibrary {
  explicit FixtureLibrary(std::string_view fixture) {
    testing::load_fixture(paths.root(), fixture);
  }
  Result<NibbetCore> open() const { return NibbetCore::from_paths(paths); }
  db::Connection raw() const { return testing::open_raw(paths.database()); }

  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
};

Rows tag_links(db::Connection& conn) {
  return rows(conn,
              "SELECT nibbet_tags.nibbet_id, tags.name FROM nibbet_tags JOIN tags ON tags.id = "
              "nibbet_tags.tag_id ORDER BY 1, 2");
}

TEST(MigrationsTest, Version0SplitsAssetsAndMergesDuplicateMemberships) {
  FixtureLibrary lib("schema_v0.sql");
  ASSERT_OK_AND_ASSIGN(NibbetCore core, lib.open());
  ASSERT_OK_AND_ASSIGN(ConnGuard guard, core.conn());
  db::Connection& conn = *guard;
  const std::string a(64, 'a');
  const std::string b(64, 'b');

  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 6);
  // One asset per non-empty hash, named by it; the others are named by their item.
  EXPECT_EQ(rows(conn, "SELECT id, sha256, original_path FROM assets ORDER BY id"),
            (Rows{a + "|" + a + "|originals/n-a1.png", b + "|" + b + "|originals/n-b1.jpg",
                  "n-e|NULL|originals/n-e.gif", "n-n|NULL|originals/n-n.gif"}));
  // The active copy beats an earlier trashed one; the earliest capture wins
  // among active ones, then the smaller id. Survivors keep their own values.
  EXPECT_EQ(rows(conn,
                 "SELECT id, asset_id, frame_id, title, note, deleted_at FROM nibbets "
                 "ORDER BY id"),
            (Rows{"n-a1|" + a + "|f-work|active copy|keep me|NULL",
                  "n-b0|" + b + "|f-work|early, smaller id|NULL|NULL",
                  "n-c|" + a + "|f-sub|elsewhere|NULL|NULL", "n-e|n-e|f-work|empty hash|NULL|NULL",
                  "n-n|n-n|f-work|no hash|NULL|NULL"}));
  // Each survivor carries the union of the tags of its group.
  EXPECT_EQ(tag_links(conn),
            (Rows{"n-a1|blue", "n-a1|red", "n-b0|blue", "n-b0|green", "n-c|green"}));
  // Columns the old table lacked come last, in the order they were added.
  Rows columns = rows(conn, "SELECT name FROM pragma_table_info('nibbets')");
  EXPECT_THAT(Rows(columns.end() - 3, columns.end()),
              ElementsAre("deleted_at", "asset_id", "delete_after"));
  // No frame is called Inbox: the smallest sort_order, then the oldest, is chosen.
  EXPECT_EQ(rows(conn, "SELECT id, name FROM frames WHERE is_system = 1"), Rows{"f-first|First"});
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM frames"), 4);
  // Membership merges queue no files; the revision starts from zero.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM pending_file_deletions"), 0);
  EXPECT_EQ(rows(conn, "SELECT * FROM vault_metadata"), Rows{"1|0|0"});
  EXPECT_EQ(rows(conn, "PRAGMA foreign_key_check"), Rows{});
}

TEST(MigrationsTest, Version1MergesDuplicateAssetsAndKeepsSharedFiles) {
  FixtureLibrary lib("schema_v1.sql");
  // The queue as the migration leaves it; opening then works it off (the
  // fixture's files do not exist, so every entry is simply dropped).
  Rows queued;
  {
    db::Connection raw = lib.raw();
    ASSERT_OK(raw.execute("PRAGMA foreign_keys = ON"));
    ASSERT_OK(schema::run_migrations(raw));
    queued = rows(raw,
                  "SELECT relative_path, attempts, last_error, created_at = updated_at FROM "
                  "pending_file_deletions ORDER BY relative_path");
  }
  ASSERT_OK_AND_ASSIGN(NibbetCore core, lib.open());
  ASSERT_OK_AND_ASSIGN(std::string default_id, core.default_frame_id());
  EXPECT_EQ(default_id, "f-inbox");
  ASSERT_OK_AND_ASSIGN(ConnGuard guard, core.conn());
  db::Connection& conn = *guard;

  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 6);
  // The smallest id of each hash survives unchanged; blank hashes become NULL
  // and are never merged.
  EXPECT_EQ(rows(conn,
                 "SELECT id, substr(sha256, 1, 4), original_path, thumbnail_path, "
                 "preview_path FROM assets ORDER BY id"),
            (Rows{
                "a-keep|1111|originals/a-keep.png|thumbnails/a-keep.png|previews/shared.png",
                "d-only|2222|originals/d.png|thumbnails/d.png|NULL",
                "e-keep|3333|originals/e.png|thumbnails/e.png|previews/e.png",
                "g-blank1|NULL|originals/g1.png|thumbnails/g1.png|NULL",
                "g-blank2|NULL|originals/g2.png|thumbnails/g2.png|NULL",
                "h-keep|4444|originals/h.png|thumbnails/h.png|NULL",
            }));
  // Memberships follow their asset; where two then meet in one frame, the
  // active one survives (m1 over the trashed m2), else the smaller id (m5).
  EXPECT_EQ(rows(conn, "SELECT id, asset_id, frame_id, title, deleted_at FROM nibbets ORDER BY id"),
            (Rows{"m1|a-keep|f-main|keeper|NULL", "m3|a-keep|f-inbox|alone in its frame|NULL",
                  "m4|d-only|f-main|shows its own preview|NULL",
                  "m5|e-keep|f-main|duplicate of e, smaller id|NULL",
                  "m7|g-blank1|f-main|NULL|NULL", "m8|g-blank2|f-main|NULL|NULL"}));
  EXPECT_EQ(tag_links(conn), (Rows{"m1|blue", "m1|red", "m3|green", "m5|blue"}));

  // The losers' files are queued, except those a kept asset or a shown item
  // path still names: previews/shared.png (a-keep), thumbnails/e.png
  // (e-keep) and previews/item-shown.png (m4's own preview, shown because its
  // asset has none). Empty and missing paths are skipped.
  EXPECT_EQ(queued, (Rows{"originals/b-lose.png|0|NULL|1", "originals/both-losers.png|0|NULL|1",
                          "originals/c-lose.png|0|NULL|1", "originals/f.png|0|NULL|1",
                          "thumbnails/b-lose.png|0|NULL|1", "thumbnails/i.png|0|NULL|1",
                          "thumbnails/j.png|0|NULL|1"}));

  // The trashed INBOX is the protected frame now and out of the trash, with
  // its own name, place and values; its trashed child stays where it was.
  EXPECT_EQ(rows(conn,
                 "SELECT id, name, description, icon, sort_order, is_system, deleted_at, "
                 "delete_after, trash_group_id FROM frames ORDER BY id"),
            (Rows{"f-child|Child|NULL|NULL|0|0|2024-03-01T00:00:00+00:00|"
                  "2999-04-01T00:00:00+00:00|f-inbox",
                  "f-inbox|INBOX|old default|tray|5|1|NULL|NULL|NULL",
                  "f-main|Main|NULL|NULL|0|0|NULL|NULL|NULL"}));
  EXPECT_EQ(rows(conn, "SELECT * FROM vault_metadata"), Rows{"1|0|0"});
}

TEST(MigrationsTest, Version2GainsTheLaterStepsAndKeepsItsData) {
  FixtureLibrary lib("schema_v2.sql");
  Rows frames_before, items_before, queue_before, tags_before;
  {
    db::Connection raw = lib.raw();
    frames_before = rows(raw, "SELECT * FROM frames ORDER BY id");
    items_before = rows(raw, "SELECT * FROM nibbets ORDER BY id");
    queue_before = rows(raw, "SELECT * FROM pending_file_deletions");
    tags_before = tag_links(raw);
  }
  ASSERT_OK_AND_ASSIGN(NibbetCore core, lib.open());
  {
    ASSERT_OK_AND_ASSIGN(ConnGuard guard, core.conn());
    db::Connection& conn = *guard;
    EXPECT_EQ(describe_schema(conn), fresh_schema());
    EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 6);
    EXPECT_EQ(rows(conn, "SELECT * FROM frames ORDER BY id"), frames_before);
    EXPECT_EQ(rows(conn, "SELECT * FROM nibbets ORDER BY id"), items_before);
    // The queued file is gone from disk, so the opening's clean-up drops it.
    EXPECT_EQ(queue_before.size(), 1u);
    EXPECT_EQ(rows(conn, "SELECT * FROM pending_file_deletions"), Rows{});
    EXPECT_EQ(tag_links(conn), tags_before);
    EXPECT_EQ(rows(conn, "SELECT id, render_warnings_json FROM assets"), Rows{"a1|NULL"});
    EXPECT_EQ(rows(conn, "SELECT * FROM vault_metadata"), Rows{"1|0|0"});
  }
  // The protected frame is found whatever its name; no Inbox is added.
  ASSERT_OK_AND_ASSIGN(Frame protected_frame, core.ensure_default_frame());
  EXPECT_EQ(protected_frame.id, "f-sys");
  EXPECT_EQ(protected_frame.name, "Unsorted");
  EXPECT_EQ(protected_frame.sort_order, 2);
  ASSERT_OK_AND_ASSIGN(std::uint64_t revision, core.library_revision());
  EXPECT_EQ(revision, 0u);
}

TEST(MigrationsTest, EveryCommittedStepIsAStartingPoint) {
  const auto expected = fresh_schema();
  for (std::int64_t last = 0; last <= schema::kCurrentVersion; ++last) {
    SCOPED_TRACE(last);
    TempDir tmp;
    AppPaths paths = testing::make_paths(tmp / "vault");
    {
      db::Connection raw = testing::open_raw(paths.database());
      ASSERT_OK(schema::run_migrations_up_to(raw, last));
      EXPECT_EQ(scalar(raw, "PRAGMA user_version"), last);
    }
    ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(paths));
    ASSERT_OK_AND_ASSIGN(ConnGuard guard, core.conn());
    EXPECT_EQ(describe_schema(*guard), expected);
    EXPECT_EQ(rows(*guard, "SELECT name, is_system FROM frames"), Rows{"Inbox|1"});
    EXPECT_EQ(rows(*guard, "SELECT * FROM vault_metadata"), Rows{"1|0|0"});
  }
}

TEST(MigrationsTest, AFailingStepIsRolledBackAndEarlierStepsStay) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  {
    db::Connection raw = testing::open_raw(paths.database());
    ASSERT_OK(schema::run_migrations_up_to(raw, 4));
    // Step 5 creates this table without IF NOT EXISTS.
    ASSERT_OK(raw.execute("CREATE TABLE asset_palettes (x)"));
  }
  auto core = NibbetCore::from_paths(paths);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(core.error().message(), "database error: table asset_palettes already exists");

  db::Connection raw = testing::open_raw(paths.database());
  EXPECT_EQ(scalar(raw, "PRAGMA user_version"), 4);
  // The step's first statements were undone with it.
  EXPECT_THAT(rows(raw, "SELECT name FROM pragma_table_info('assets')"),
              ::testing::Not(::testing::Contains("render_warnings_json")));
  EXPECT_THAT(rows(raw, "SELECT name FROM pragma_table_info('vault_metadata')"),
              ElementsAre("id", "revision"));
}

TEST(MigrationsTest, AStepThatCannotGetTheWriteLockChangesNothing) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  db::Connection ours = testing::open_raw(paths.database());
  db::Connection writer = testing::open_raw(paths.database());
  ASSERT_OK(writer.execute("BEGIN IMMEDIATE"));
  // No busy time-out here, so the step fails at once instead of after 5000 ms.
  auto blocked = schema::run_migrations(ours);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(blocked.error().message(), "database error: database is locked");
  EXPECT_FALSE(ours.in_transaction());
  ASSERT_OK(writer.execute("ROLLBACK"));
  EXPECT_EQ(scalar(ours, "PRAGMA user_version"), 0);
  EXPECT_EQ(scalar(ours, "SELECT COUNT(*) FROM sqlite_master"), 0);
  // The next attempt starts from where it stopped.
  ASSERT_OK(schema::run_migrations(ours));
  EXPECT_EQ(scalar(ours, "PRAGMA user_version"), 6);
}

TEST(MigrationsTest, NewerVersionIsRefusedAndLeftUntouched) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  {
    // As a newer build would leave it: in WAL mode, one version ahead.
    ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(paths));
    ASSERT_OK(core.create_frame(std::nullopt, "Made by the future"));
    ASSERT_OK_AND_ASSIGN(ConnGuard guard, core.conn());
    ASSERT_OK(guard->execute("CREATE TABLE future_things (x); PRAGMA user_version = 7"));
  }
  std::string dump_before;
  {
    db::Connection raw = testing::open_raw(paths.database());
    dump_before = testing::dump(raw);
  }
  std::string bytes_before = testing::read_file(paths.database());

  auto core = NibbetCore::from_paths(paths);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), CoreError::Kind::UnsupportedSchemaVersion);
  EXPECT_EQ(core.error().schema_version().found, 7);
  EXPECT_EQ(core.error().schema_version().supported, 6);
  EXPECT_EQ(core.error().message(), "database schema version 7 is newer than supported version 6");

  EXPECT_EQ(testing::read_file(paths.database()), bytes_before);
  db::Connection raw = testing::open_raw(paths.database());
  EXPECT_EQ(testing::dump(raw), dump_before);
}

TEST(MigrationsTest, NewerVersionInRollbackModeKeepsEveryTableAndRow) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  std::string dump_before;
  {
    db::Connection raw = testing::open_raw(paths.database());
    ASSERT_OK(raw.execute(
        "CREATE TABLE frames (id TEXT PRIMARY KEY, name TEXT); INSERT INTO frames VALUES ('x', "
        "'y'); PRAGMA user_version = 9"));
    dump_before = testing::dump(raw);
  }
  std::string bytes_before = testing::read_file(paths.database());
  auto core = NibbetCore::from_paths(paths);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().message(), "database schema version 9 is newer than supported version 6");
  // Not even switched to WAL: the file is byte for byte what the newer build left.
  EXPECT_EQ(testing::read_file(paths.database()), bytes_before);
  EXPECT_FALSE(fs::exists(paths.root() / "nibbet.db-wal"));
  db::Connection raw = testing::open_raw(paths.database());
  EXPECT_EQ(testing::dump(raw), dump_before);
}

TEST(MigrationsTest, CurrentVersionIsOpenedWithoutWriting) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  { ASSERT_OK(NibbetCore::from_paths(paths)); }
  std::string before = testing::read_file(paths.database());
  {
    db::Connection raw = testing::open_raw(paths.database());
    ASSERT_OK(schema::run_migrations(raw));
    EXPECT_EQ(sqlite3_total_changes(raw.raw()), 0);
  }
  { ASSERT_OK(NibbetCore::from_paths(paths)); }
  EXPECT_EQ(testing::read_file(paths.database()), before);
}

// --- two openers ---------------------------------------------------------------------

struct Interloper {
  db::Connection* other = nullptr;
  std::int64_t migrate_to = 0;
  bool done = false;
  std::optional<Status> result;
};

// Runs the other opener's migration at the moment ours first asks for the
// write lock: after it has read the version, before its first step.
int migrate_first(unsigned type, void* ctx, void*, void* sql) {
  auto* interloper = static_cast<Interloper*>(ctx);
  if (type == SQLITE_TRACE_STMT && !interloper->done &&
      std::string_view(static_cast<const char*>(sql)).starts_with("BEGIN IMMEDIATE")) {
    interloper->done = true;
    interloper->result = schema::run_migrations_up_to(*interloper->other, interloper->migrate_to);
  }
  return 0;
}

TEST(MigrationsTest, AStepAnotherOpenerCommittedMeanwhileIsSkipped) {
  const auto expected = migrated_schema();
  for (std::int64_t other_reaches : {1, 3, 5}) {
    SCOPED_TRACE(other_reaches);
    TempDir tmp;
    AppPaths paths = testing::make_paths(tmp / "vault");
    db::Connection ours = testing::open_raw(paths.database());
    db::Connection theirs = testing::open_raw(paths.database());
    for (db::Connection* c : {&ours, &theirs}) {
      ASSERT_OK(c->execute("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON"));
    }
    Interloper interloper{&theirs, other_reaches};
    sqlite3_trace_v2(ours.raw(), SQLITE_TRACE_STMT, migrate_first, &interloper);

    ASSERT_OK(schema::run_migrations(ours));
    sqlite3_trace_v2(ours.raw(), 0, nullptr, nullptr);
    ASSERT_TRUE(interloper.result.has_value());
    ASSERT_OK(*interloper.result);

    EXPECT_EQ(scalar(ours, "PRAGMA user_version"), 6);
    EXPECT_EQ(describe_schema(ours), expected);
    EXPECT_EQ(rows(ours, "SELECT name, is_system FROM frames"), Rows{"Inbox|1"});
    EXPECT_EQ(rows(ours, "SELECT * FROM vault_metadata"), Rows{"1|0|0"});
  }
}

TEST(MigrationsTest, OpenersRacingOnANewLibraryAllSucceed) {
  // A lost race shows only in some rounds, so run several.
  for (int round = 0; round < 20; ++round) {
    TempDir tmp;
    AppPaths paths = testing::make_paths(tmp / "vault");
    constexpr int kOpeners = 4;
    std::atomic<int> ready{0};
    std::vector<std::optional<std::string>> failures(kOpeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kOpeners) std::this_thread::yield();
        auto core = NibbetCore::from_paths(paths);
        if (!core) failures[i] = core.error().message();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, std::nullopt);
    db::Connection raw = testing::open_raw(paths.database());
    EXPECT_EQ(scalar(raw, "PRAGMA user_version"), 6);
    EXPECT_EQ(rows(raw, "SELECT name FROM frames WHERE is_system = 1"), Rows{"Inbox"});
    EXPECT_EQ(scalar(raw, "SELECT COUNT(*) FROM frames"), 1);
  }
}

// --- the helpers of the steps ------------------------------------------------------

constexpr std::string_view kFramesTable =
    "CREATE TABLE frames (id TEXT PRIMARY KEY, parent_id TEXT, name TEXT NOT NULL, description "
    "TEXT, icon TEXT, sort_order INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at "
    "TEXT NOT NULL, is_system INTEGER NOT NULL DEFAULT 0, deleted_at TEXT, delete_after TEXT, "
    "trash_group_id TEXT)";

TEST(MigrationHelpersTest, EnsureSystemFrameChoosesOneFrame) {
  struct Case {
    std::string name;
    std::string frames;  // VALUES of (id, name, sort_order, created_at, is_system, deleted_at)
    std::string chosen;  // "new" when an Inbox must be inserted
  };
  const Case cases[] = {
      {"a marked frame stays",
       "('x', 'Elsewhere', 3, 'c3', 1, NULL), ('i', 'Inbox', 0, 'c1', 0, NULL), "
       "('y', 'Y', 0, 'c0', 0, 't')",
       "x"},
      {"the name in any case beats the order",
       "('a', 'A', 0, 'c1', 0, NULL), ('i', 'iNbOx', 9, 'c9', 0, 't')", "i"},
      {"then sort order, then creation",
       "('b', 'B', 1, 'c1', 0, NULL), ('c', 'C', 0, 'c3', 0, NULL), ('d', 'D', 0, 'c2', 0, NULL)",
       "d"},
      {"trashed frames count too", "('t', 'Old', 0, 'c1', 0, 't'), ('u', 'New', 1, 'c0', 0, NULL)",
       "t"},
      {"no frame at all", "", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_OK(opened);
    db::Connection& conn = *opened;
    ASSERT_OK(conn.execute(kFramesTable));
    if (!c.frames.empty()) {
      ASSERT_OK(conn.execute(
          "INSERT INTO frames (id, name, sort_order, created_at, is_system, deleted_at, "
          "updated_at, delete_after, trash_group_id) SELECT column1, column2, column3, column4, "
          "column5, column6, column4, column6, column6 FROM (VALUES " +
          c.frames + ")"));
    }
    const std::string others =
        "SELECT id, name, sort_order, deleted_at, delete_after, "
        "trash_group_id FROM frames WHERE id <> '" +
        c.chosen + "' ORDER BY id";
    Rows others_before = rows(conn, others);
    ASSERT_OK(schema::ensure_system_frame(conn));
    Rows chosen = rows(conn,
                       "SELECT id, name, deleted_at, delete_after, trash_group_id, "
                       "parent_id, sort_order FROM frames WHERE is_system = 1");
    ASSERT_EQ(chosen.size(), 1u);
    if (c.chosen == "new") {
      EXPECT_THAT(chosen[0], ::testing::EndsWith("|Inbox|NULL|NULL|NULL|NULL|0"));
      EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM frames"), 1);
    } else {
      EXPECT_THAT(chosen[0], ::testing::StartsWith(c.chosen + "|"));
      EXPECT_THAT(chosen[0], HasSubstr("|NULL|NULL|NULL|"));
      // The others lose the mark, nothing else.
      EXPECT_EQ(rows(conn, others), others_before);
    }
  }
}

TEST(MigrationHelpersTest, EnsureColumnAddsOnlyWhatIsMissing) {
  auto opened = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_OK(opened);
  db::Connection& conn = *opened;
  ASSERT_OK(conn.execute("CREATE TABLE t (a TEXT)"));
  ASSERT_OK(schema::ensure_column(conn, "t", "b", "INTEGER NOT NULL DEFAULT 0"));
  ASSERT_OK(schema::ensure_column(conn, "t", "b", "INTEGER NOT NULL DEFAULT 0"));
  ASSERT_OK(schema::ensure_column(conn, "t", "a", "INTEGER"));
  EXPECT_EQ(rows(conn, "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('t')"),
            (Rows{"a|TEXT|0|NULL", "b|INTEGER|1|0"}));
  Status missing_table = schema::ensure_column(conn, "nowhere", "c", "TEXT");
  ASSERT_FALSE(missing_table);
  EXPECT_EQ(missing_table.error().kind(), CoreError::Kind::Database);
}

}  // namespace
}  // namespace nibbet
