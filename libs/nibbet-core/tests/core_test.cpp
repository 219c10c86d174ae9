// The library handle: opening, the shared connection and its lock, and the
// library revision.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "nibbet/base/storage.hpp"
#include "test_support.hpp"

// Declared at global scope so that the hook further down names SQLite's own type; first named
// inside the namespace, it would be a different one. Only a pointer to it is used, so no
// definition is needed.
struct sqlite3_api_routines;

namespace nibbet {
namespace {

namespace fs = std::filesystem;
using testing::rows;
using testing::scalar;
using testing::ScopedEnv;
using testing::TempDir;

using Rows = std::vector<std::string>;

// Opening makes the missing root folder, its sub-folders and the database, then one top-level
// frame that is also the default. Making that Inbox is not counted as a change, so the revision is
// still 0.
TEST(OpeningTest, AnEmptyFolderBecomesALibraryWithItsInbox) {
  TempDir tmp;
  ScopedEnv dir("NIBBET_APP_DATA_DIR", (tmp / "vault").string());
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::open());
  EXPECT_EQ(core.paths().root(), tmp / "vault");
  EXPECT_TRUE(fs::is_regular_file(tmp / "vault/nibbet.db"));
  for (const char* sub : {"originals", "thumbnails", "previews", "temp", "logs"}) {
    EXPECT_TRUE(fs::is_directory(tmp / "vault" / sub)) << sub;
  }
  ASSERT_OK_AND_ASSIGN(auto frames, core.list_frames());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].name, "Inbox");
  EXPECT_EQ(frames[0].parent_id, std::nullopt);
  EXPECT_EQ(frames[0].sort_order, 0);
  ASSERT_OK_AND_ASSIGN(std::string default_id, core.default_frame_id());
  EXPECT_EQ(default_id, frames[0].id);
  ASSERT_OK_AND_ASSIGN(std::uint64_t revision, core.library_revision());
  EXPECT_EQ(revision, 0u);
}

TEST(OpeningTest, FailuresOfTheFolderAndTheFileAreReported) {
  {
    // With neither the override nor HOME there is nothing to derive a folder from, and opening has
    // to say so instead of choosing one.
    ScopedEnv dir("NIBBET_APP_DATA_DIR", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto core = NibbetCore::open();
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().message(), "invalid input: HOME is not set");
  }
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  // A full page of x has no SQLite header, so the file is refused as not being a database.
  testing::write_file(paths.database(), std::string(4096, 'x'));
  auto core = NibbetCore::from_paths(paths);
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(core.error().message(),
            "database error: the library database " + paths.database().string() +
                " is damaged (it is not a database file); Nibbet changes nothing in this library "
                "until it is restored from a backup");
  // A refused file must keep its bytes: opening may not replace it with a new, empty library.
  EXPECT_EQ(testing::read_file(paths.database()), std::string(4096, 'x'));

  fs::remove(paths.database());
  // A folder under the database's name cannot be opened as a file, which is also reported as a
  // database error.
  fs::create_directory(paths.database());
  auto folder = NibbetCore::from_paths(paths);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), CoreError::Kind::Database);
}

// Returns only the permission bits, including set-id and sticky, of the entry itself, as lstat
// follows no link. A missing entry gives 0, which equals neither expected mode, so the comparison
// fails.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Whatever the umask, another user can read nothing of a library; one made
// readable by an earlier version is made private when it is opened.
TEST(OpeningTest, TheLibraryIsPrivateToItsOwnerNewOrOpenedAgain) {
  TempDir tmp;
  const fs::path root = tmp / "vault";
  // Under this umask plain creation gives 0755 for folders and 0644 for files, so 0700 and 0600
  // can only come from the library. The umask belongs to the whole process, hence the old one is
  // kept for the end.
  const mode_t umask_was = ::umask(022);
  const std::vector<std::string> folders = {"",         "originals", "thumbnails",
                                            "previews", "temp",      "logs"};
  // The -wal and -shm files exist while a connection uses the database and normally go with the
  // last one, so the modes have to be checked while the handle is still open.
  const std::vector<std::string> files = {"nibbet.db", "nibbet.db-wal", "nibbet.db-shm"};
  auto expect_private = [&](const char* when) {
    for (const auto& f : folders) EXPECT_EQ(mode_of(root / f), 0700u) << when << " " << f;
    for (const auto& f : files) EXPECT_EQ(mode_of(root / f), 0600u) << when << " " << f;
  };
  {
    ScopedEnv dir("NIBBET_APP_DATA_DIR", root.string());
    ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::open());
    ASSERT_OK(storage::create_private_folders(root / "originals/2024/05"));
    ASSERT_OK(storage::write_atomic(root / "originals/2024/05/a.png", "png"));
    // The folder between was made by the same call, and it has to be as private as the last one.
    EXPECT_EQ(mode_of(root / "originals/2024"), 0700u);
    EXPECT_EQ(mode_of(root / "originals/2024/05/a.png"), 0600u);
    expect_private("new");
    // Imitates a library with open permissions: the folders and the database file keep these modes
    // after the handle closes, and the next opening has to tighten them again.
    for (const auto& f : folders) fs::permissions(root / f, fs::perms(0755));
    for (const auto& f : files) fs::permissions(root / f, fs::perms(0644));
  }
  {
    ScopedEnv dir("NIBBET_APP_DATA_DIR", root.string());
    ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::open());
    expect_private("opened again");
  }
  ::umask(umask_was);
}

// Each handle made by from_paths has its own connection, so a change made through one is read back
// through the other and must come from the file, not from memory.
TEST(OpeningTest, TwoHandlesOnOneFolderSeeEachOthersCommittedChanges) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  ASSERT_OK_AND_ASSIGN(NibbetCore first, NibbetCore::from_paths(paths));
  ASSERT_OK_AND_ASSIGN(NibbetCore second, NibbetCore::from_paths(paths));

  // The second opening found the Inbox and made no other.
  ASSERT_OK_AND_ASSIGN(auto frames, second.list_frames());
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_OK_AND_ASSIGN(std::string first_inbox, first.default_frame_id());
  EXPECT_EQ(frames[0].id, first_inbox);

  ASSERT_OK_AND_ASSIGN(std::uint64_t r0, second.library_revision());
  EXPECT_EQ(r0, 0u);
  ASSERT_OK_AND_ASSIGN(Frame made, first.create_frame(std::nullopt, "From the first"));
  ASSERT_OK_AND_ASSIGN(std::uint64_t r1, second.library_revision());
  // Creating the frame counts as one change and the rename below as the next, whichever handle
  // makes them: the counter lies in the database and goes 0, 1, 2.
  EXPECT_EQ(r1, 1u);
  ASSERT_OK_AND_ASSIGN(Frame seen, second.get_frame(made.id));
  EXPECT_EQ(seen, made);

  ASSERT_OK(second.rename_frame(made.id, "Renamed by the second"));
  ASSERT_OK_AND_ASSIGN(Frame renamed, first.get_frame(made.id));
  EXPECT_EQ(renamed.name, "Renamed by the second");
  ASSERT_OK_AND_ASSIGN(std::uint64_t r2, first.library_revision());
  EXPECT_EQ(r2, 2u);
}

TEST(OpeningTest, ClonesShareOneConnection) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(paths));
  NibbetCore clone = core;
  ASSERT_OK_AND_ASSIGN(NibbetCore other, NibbetCore::from_paths(paths));
  {
    // The guard sits in its own block so that the lock is free again before the clone is used. The
    // transaction stays open, as it belongs to the connection and not to the guard.
    ASSERT_OK_AND_ASSIGN(ConnGuard guard, core.conn());
    ASSERT_OK(guard->execute(
        "BEGIN; INSERT INTO frames (id, name, created_at, updated_at) VALUES ('pending', 'P', "
        "'c', 'c')"));
  }
  // The clone works on the same connection, inside the open transaction; a
  // separate handle does not see it.
  EXPECT_OK(clone.get_frame("pending"));
  auto elsewhere = other.get_frame("pending");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "Frame was not found");
  {
    // The clone can end the transaction begun through core, because both stand on the same
    // connection.
    ASSERT_OK_AND_ASSIGN(ConnGuard guard, clone.conn());
    ASSERT_OK(guard->execute("ROLLBACK"));
  }
  EXPECT_FALSE(core.get_frame("pending"));
}

TEST(OpeningTest, ConnectionIsUsableFromAnotherThread) {
  TempDir tmp;
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(testing::make_paths(tmp / "v")));
  // Written by the worker and read only after join(), which orders the two accesses; no lock is
  // needed for it.
  std::optional<Result<Frame>> made;
  // The worker gets its own copy of the handle, which shares the connection with core.
  std::thread worker([clone = core, &made] { made = clone.create_frame(std::nullopt, "Worker"); });
  worker.join();
  ASSERT_TRUE(made.has_value());
  ASSERT_OK(*made);
  EXPECT_OK(core.get_frame((*made)->id));
}

// The statements of every connection opened while recording, in order.
std::vector<std::string>* g_recorded = nullptr;

// For a statement event SQLite passes the SQL text as the last argument. It is copied, since the
// pointer need not outlive the callback. The null check matters because a connection traced once
// goes on calling this after the recording has ended.
int record_statement(unsigned type, void*, void*, void* sql) {
  if (type == SQLITE_TRACE_STMT && g_recorded != nullptr) {
    g_recorded->push_back(static_cast<const char*>(sql));
  }
  return 0;
}

// SQLite runs this while a new connection is being opened, before the opener gets the handle, so
// even the first statement of the library is recorded.
int trace_new_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, record_statement, nullptr);
  return SQLITE_OK;
}

TEST(OpeningTest, TheBusyTimeoutIsTheFirstSettingOfTheConnection) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  std::vector<std::string> recorded;
  g_recorded = &recorded;
  // SQLite registers such hooks under a plain function type and calls them with the three real
  // arguments, hence the cast.
  auto entry = reinterpret_cast<void (*)()>(trace_new_connection);
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  auto core = NibbetCore::from_paths(paths);
  // The registration holds for the whole process; left in place, it would trace the connections of
  // later tests as well.
  sqlite3_cancel_auto_extension(entry);
  // The opened core is still traced, so the pointer is cleared before the local vector it refers
  // to goes away.
  g_recorded = nullptr;
  ASSERT_OK(core);
  // Must stop the test on failure, because the range below takes six entries without a further
  // check.
  ASSERT_GE(recorded.size(), 6u);
  // The timeout has to come first, since a statement run before it would fail at once on a lock
  // instead of waiting; the switch to WAL is one that needs the lock. Statements after the sixth
  // are left open.
  EXPECT_THAT(Rows(recorded.begin(), recorded.begin() + 6),
              ::testing::ElementsAre("PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON",
                                     "PRAGMA user_version", "PRAGMA journal_mode = WAL",
                                     "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -12000"));
}

TEST(OpeningTest, TheSwitchToWalWaitsForAReaderOfTheOldJournal) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  // A database still in rollback mode, being read by another connection: the
  // switch to WAL has to wait for that reader instead of failing at once.
  db::Connection reader = testing::open_raw(paths.database());
  ASSERT_OK(reader.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  ASSERT_EQ(rows(reader, "PRAGMA journal_mode"), Rows{"delete"});
  // A statement that has returned a row and is not yet reset keeps its read transaction, and with
  // it the shared lock, open.
  ASSERT_OK_AND_ASSIGN(db::Statement reading, reader.prepare("SELECT x FROM t"));
  ASSERT_OK_AND_ASSIGN(bool row, reading.step());  // holds the shared lock
  ASSERT_TRUE(row);

  std::optional<Result<NibbetCore>> opened;
  std::thread opener([&] { opened = NibbetCore::from_paths(paths); });
  // The opener waits up to 5000 ms; the reader lets go long before that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Ends the read and frees the lock, after which the waiting switch can go through.
  ASSERT_OK(reading.reset());
  opener.join();
  ASSERT_TRUE(opened.has_value());
  ASSERT_OK(*opened);
  db::Connection check = testing::open_raw(paths.database());
  // WAL mode is stored in the file, so a fresh connection that sets nothing sees it.
  EXPECT_EQ(rows(check, "PRAGMA journal_mode"), Rows{"wal"});
}

// An exception that leaves the scope destroys the guard during unwinding, and this marks the lock
// as poisoned. The mark is shared with every clone, since the connection may have been left
// halfway through a change.
TEST(ConnectionLockTest, AHolderThatFailsPoisonsTheLockForGood) {
  TempDir tmp;
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(testing::make_paths(tmp / "v")));
  NibbetCore clone = core;
  try {
    auto guard = core.conn();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("failure while holding the connection");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that a refused attempt does not clear the mark.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = clone.conn();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(again.error().message(), "invalid input: database lock was poisoned");
  }
  // Methods that take the lock themselves pass the same error on instead of working on the
  // connection.
  auto revision = core.library_revision();
  ASSERT_FALSE(revision);
  EXPECT_EQ(revision.error().message(), "invalid input: database lock was poisoned");
  auto frames = core.list_frames();
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error().message(), "invalid input: database lock was poisoned");
}

// Only an exception that destroys the guard may poison the lock. One that is thrown and handled
// within its lifetime is over by the time the guard is released.
TEST(ConnectionLockTest, AGuardReleasedNormallyLeavesTheLockUsable) {
  TempDir tmp;
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(testing::make_paths(tmp / "v")));
  try {
    // An exception thrown and caught while the guard lives does not unwind it.
    auto guard = core.conn();
    ASSERT_TRUE(guard.has_value());
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  } catch (...) {
  }
  EXPECT_OK(core.conn());
  EXPECT_OK(core.library_revision());
}

TEST(LibraryRevisionTest, ReadsTheCounterAndRefusesBadValues) {
  TempDir tmp;
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(testing::make_paths(tmp / "v")));
  // Writes past the library's own methods to plant values they would not store. The guard ends
  // with the lambda, so the lock is free for the read that follows.
  auto set = [&](const std::string& sql) {
    ASSERT_OK_AND_ASSIGN(ConnGuard guard, core.conn());
    ASSERT_OK(guard->execute(sql));
  };
  set("UPDATE vault_metadata SET revision = 9007199254740993");
  ASSERT_OK_AND_ASSIGN(std::uint64_t big, core.library_revision());
  // This is 2^53 + 1, the first whole number a double cannot hold; a detour through floating point
  // would return a neighbour of it.
  EXPECT_EQ(big, 9007199254740993u);

  set("UPDATE vault_metadata SET revision = -1");
  // The column is signed and the result is not, so -1 has to be refused before the conversion
  // would make it a huge revision.
  auto negative = core.library_revision();
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(negative.error().message(), "invalid input: Vault revision cannot be negative");

  set("DELETE FROM vault_metadata");
  // Without its row the counter is unknown, which is a database error and not a revision of 0.
  auto missing = core.library_revision();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Database);
  // The lock was released on every path.
  EXPECT_OK(core.conn());
}

}  // namespace
}  // namespace nibbet
