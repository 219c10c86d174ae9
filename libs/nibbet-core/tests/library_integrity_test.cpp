// A library that is damaged, foreign, of an unknown version or missing its
// database is refused without a byte changed; damage found later stops every
// write; closing leaves nibbet.db alone holding everything.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "nibbet/base/hashing.hpp"
#include "nibbet/store/schema.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::scalar;
using testing::TempDir;
using testing::write_file;

constexpr const char* kSuffixes[] = {"", "-wal", "-shm"};

fs::path with_suffix(const AppPaths& paths, std::string_view suffix) {
  return fs::path(paths.database().native() + std::string(suffix));
}

// The hash of nibbet.db, its WAL and its -shm ("absent" for a missing one).
std::map<std::string, std::string> hashes(const AppPaths& paths) {
  std::map<std::string, std::string> out;
  for (const char* suffix : kSuffixes) {
    fs::path p = with_suffix(paths, suffix);
    out[std::string("nibbet.db") + suffix] =
        fs::exists(p) ? hashing::sha256_hex(read_file(p)) : "absent";
  }
  return out;
}

// A library whose latest work is only in its WAL, as a crash leaves it: a
// few hundred frames checkpointed into nibbet.db, then five more. The files
// are copied while the library is open, then put back once it is closed.
AppPaths crashed_library(const fs::path& root) {
  AppPaths paths = testing::make_paths(root);
  std::map<std::string, std::string> files;
  {
    auto core = NibbetCore::from_paths(paths);
    if (!core) {
      ADD_FAILURE() << core.error().message();
      return paths;
    }
    for (int i = 0; i < 300; ++i) {
      EXPECT_TRUE(
          core->create_frame(std::nullopt, "frame " + std::to_string(i) + std::string(200, 'n')));
    }
    {
      auto guard = core->conn();
      EXPECT_TRUE(guard && (*guard)->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(core->create_frame(std::nullopt, "latest"));
    for (const char* suffix : kSuffixes) files[suffix] = read_file(with_suffix(paths, suffix));
  }
  for (const auto& [suffix, bytes] : files) write_file(with_suffix(paths, suffix), bytes);
  return paths;
}

void overwrite(const fs::path& p, std::size_t offset, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(LibraryIntegrityTest, ARefusedOpeningChangesNoFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> damage;
    const char* message;  // a part of the refusal
  };
  const Case cases[] = {
      {"truncated to half", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); },
       "is damaged"},
      {"cut inside its header", [](const fs::path& db) { fs::resize_file(db, 60); },
       "is damaged (it is too short to be a database)"},
      {"emptied beside its WAL", [](const fs::path& db) { fs::resize_file(db, 0); },
       "its write-ahead log"},
      {"pages zeroed", [](const fs::path& db) { overwrite(db, 4096, std::string(8 * 4096, '\0')); },
       "is damaged"},
      {"header zeroed", [](const fs::path& db) { overwrite(db, 0, std::string(100, '\0')); },
       "is damaged (it is not a database file)"},
      {"another file", [](const fs::path& db) { write_file(db, std::string(9000, 'x')); },
       "is damaged (it is not a database file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    AppPaths paths = crashed_library(tmp / "vault");
    c.damage(paths.database());
    auto before = hashes(paths);
    ASSERT_NE(before["nibbet.db-wal"], "absent");
    auto core = NibbetCore::from_paths(paths);
    ASSERT_FALSE(core);
    EXPECT_NE(core.error().message().find(c.message), std::string::npos) << core.error().message();
    EXPECT_EQ(hashes(paths), before);
  }
}

TEST(LibraryIntegrityTest, TheUndamagedCrashedLibraryOpensWithItsLatestWork) {
  TempDir tmp;
  AppPaths paths = crashed_library(tmp / "vault");
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(paths));
  ASSERT_OK_AND_ASSIGN(auto frames, core.list_frames());
  EXPECT_EQ(frames.size(), 306u);
  EXPECT_OK(core.check());
}

TEST(LibraryIntegrityTest, VersionsNoMigrationKnowsAreRefusedWithoutAWrite) {
  for (std::int64_t version : {std::int64_t{-1}, schema::kCurrentVersion + 1, std::int64_t{99}}) {
    SCOPED_TRACE(version);
    TempDir tmp;
    AppPaths paths = testing::make_paths(tmp / "vault");
    { ASSERT_OK(NibbetCore::from_paths(paths)); }
    {
      db::Connection raw = testing::open_raw(paths.database());
      ASSERT_OK(raw.execute("PRAGMA user_version = " + std::to_string(version)));
    }
    auto before = hashes(paths);
    ASSERT_EQ(before["nibbet.db-wal"], "absent");
    auto core = NibbetCore::from_paths(paths);
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind(), CoreError::Kind::UnsupportedSchemaVersion);
    EXPECT_EQ(core.error().schema_version().found, version);
    EXPECT_EQ(hashes(paths), before);
    // The migrations refuse it on their own as well.
    db::Connection raw = testing::open_raw(paths.database());
    EXPECT_FALSE(schema::run_migrations(raw));
    EXPECT_EQ(scalar(raw, "PRAGMA user_version"), version);
  }
  EXPECT_EQ(CoreError::unsupported_schema_version(-1, 5).message(),
            "database schema version -1 is not a version Nibbet knows (0 to 5)");
}

TEST(LibraryIntegrityTest, AnEmptyDatabaseBesideMediaIsRefusedAndOneWithoutMediaIsNew) {
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    TempDir tmp;
    AppPaths paths = testing::make_paths(tmp / "vault");
    fs::create_directories(paths.originals() / "ab");
    write_file(paths.originals() / "ab" / "picture.png", "not even a picture");
    if (!missing) write_file(paths.database(), "");
    auto before = hashes(paths);
    auto core = NibbetCore::from_paths(paths);
    ASSERT_FALSE(core);
    EXPECT_NE(core.error().message().find("already holds pictures"), std::string::npos)
        << core.error().message();
    EXPECT_NE(core.error().message().find("picture.png"), std::string::npos);
    EXPECT_EQ(hashes(paths), before);

    // Empty media folders: the empty-library rule holds.
    fs::remove_all(paths.originals() / "ab");
    ASSERT_OK_AND_ASSIGN(NibbetCore fresh, NibbetCore::from_paths(paths));
    ASSERT_OK_AND_ASSIGN(auto frames, fresh.list_frames());
    EXPECT_EQ(frames.size(), 1u);
  }
}

// Damage that the opening did not see (here the frames table is pointed at
// an index's pages behind the open library's back) is found by the first
// statement that meets it; from then on nothing is written and no file is
// removed, and closing leaves the WAL where it is.
TEST(LibraryIntegrityTest, DamageFoundLaterStopsEveryWrite) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(paths));
  ASSERT_OK(core.create_frame(std::nullopt, "before"));
  write_file(paths.originals() / "queued.png", "a file the clean-up queue names");
  db::Connection raw = testing::open_raw(paths.database());
  ASSERT_OK(raw.execute(
      "INSERT INTO pending_file_deletions (relative_path, created_at, updated_at, attempts) "
      "VALUES ('originals/queued.png', 'x', 'x', 0)"));
  std::int64_t index_root =
      scalar(raw, "SELECT rootpage FROM sqlite_schema WHERE name = 'idx_frames_parent_id'");
  std::int64_t schema_version = scalar(raw, "PRAGMA schema_version");
  ASSERT_OK(raw.execute(
      "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET rootpage = " +
      std::to_string(index_root) +
      " WHERE name = 'frames'; PRAGMA schema_version = " + std::to_string(schema_version + 1)));
  raw = db::Connection();

  EXPECT_OK(core.check());
  auto listed = core.list_frames();
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message().find("is damaged"), std::string::npos)
      << listed.error().message();
  auto damaged = core.check();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), listed.error().message());

  auto before = hashes(paths);
  auto refused = [](const char* what, const auto& result) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("is damaged"), std::string::npos)
        << result.error().message();
  };
  refused("create_frame", core.create_frame(std::nullopt, "after"));
  refused("empty_trash", core.empty_trash());
  refused("clean-up", core.retry_pending_file_cleanup());
  refused("smart frame", core.create_smart_frame("s", {}));
  EXPECT_TRUE(fs::exists(paths.originals() / "queued.png"));
  ASSERT_OK(core.close());
  EXPECT_EQ(hashes(paths)["nibbet.db"], before["nibbet.db"]);
  EXPECT_NE(hashes(paths)["nibbet.db-wal"], "absent");
}

TEST(LibraryIntegrityTest, ClosingLeavesNibbetDbAloneHoldingEverything) {
  TempDir tmp;
  AppPaths paths = testing::make_paths(tmp / "vault");
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(paths));
  ASSERT_OK_AND_ASSIGN(NibbetCore other, NibbetCore::from_paths(paths));
  ASSERT_OK(core.create_frame(std::nullopt, "kept"));

  // Another handle still has the library open: its WAL stays, but nibbet.db
  // alone already holds the frame.
  ASSERT_OK(core.close());
  ASSERT_OK(core.close());
  auto after = core.create_frame(std::nullopt, "too late");
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message().find("the library is closed"), std::string::npos);
  AppPaths copy = testing::make_paths(tmp / "copy");
  fs::copy_file(paths.database(), copy.database());
  {
    ASSERT_OK_AND_ASSIGN(NibbetCore copied, NibbetCore::from_paths(copy));
    ASSERT_OK_AND_ASSIGN(auto frames, copied.list_frames());
    EXPECT_EQ(frames.size(), 2u);
  }

  // The last one leaves no WAL and no -shm.
  ASSERT_OK(other.create_frame(std::nullopt, "also kept"));
  ASSERT_OK(other.close());
  EXPECT_FALSE(fs::exists(with_suffix(paths, "-wal")));
  EXPECT_FALSE(fs::exists(with_suffix(paths, "-shm")));
  db::Connection raw = testing::open_raw(paths.database());
  EXPECT_EQ(scalar(raw, "SELECT COUNT(*) FROM frames"), 3);
}

}  // namespace
}  // namespace nibbet
