// The library folder, root-relative paths, atomic writes, the import file
// check and content hashes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nibbet/base/hashing.hpp"
#include "nibbet/base/storage.hpp"
#include "nibbet/store/app_paths.hpp"
#include "nibbet/store/db.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Both the variable and the home-folder test expect these below the root. The loops stream the
// name into the assertion, so a missing folder is named in the failure.
const char* const kSubFolders[] = {"originals", "thumbnails", "previews", "temp", "logs"};

// Every entry below `root` with its kind, size and modification time.
std::map<std::string, std::string> tree_state(const fs::path& root) {
  // Keyed by relative path in a sorted map, because directory iteration has no fixed order and two
  // snapshots must compare equal when nothing changed.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes a symbolic link itself instead of what it points to, so a swapped link shows
    // up as a change.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // st_mode holds both the kind and the permission bits. The nanoseconds matter: a rewrite with
    // the same size within one second would otherwise look like no change.
    out[fs::relative(entry.path(), root).string()] =
        std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// Looks only at the folder itself, not below it. rfind with position 0 can match only at the
// start, so it is a prefix test: ".nibbet-x" counts, "a.nibbet-x" does not.
std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".nibbet-", 0) == 0) out.push_back(name);
  }
  return out;
}

// --- discover and create_all --------------------------------------------------

TEST(AppPathsTest, DiscoverUsesTheVariableUnchangedEvenWithoutHome) {
  TempDir tmp;
  // Blanks around the value are part of the folder name: no trimming.
  fs::path root = tmp / " vault ";
  // With HOME absent in the next line, discover can succeed only by taking this variable, so the
  // test also shows that HOME is not needed when the variable is set.
  ScopedEnv dir("NIBBET_APP_DATA_DIR", root.string());
  ScopedEnv home("HOME", std::nullopt);
  ASSERT_OK_AND_ASSIGN(AppPaths paths, AppPaths::discover());
  EXPECT_EQ(paths.root(), root);
  for (const char* sub : kSubFolders) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  EXPECT_EQ(paths.database(), root / "nibbet.db");
  EXPECT_FALSE(fs::exists(paths.database()));  // the database is the library handle's business
}

TEST(AppPathsTest, DiscoverFallsBackToTheHomeFolder) {
  TempDir tmp;
  // Both variables are set explicitly, so the environment of whoever runs the tests cannot decide
  // the outcome.
  ScopedEnv dir("NIBBET_APP_DATA_DIR", std::nullopt);
  ScopedEnv home("HOME", tmp.path().string());
  ASSERT_OK_AND_ASSIGN(AppPaths paths, AppPaths::discover());
  fs::path expected = tmp / "Library/Application Support/Nibbet";
  EXPECT_EQ(paths.root(), expected);
  for (const char* sub : kSubFolders) EXPECT_TRUE(fs::is_directory(expected / sub)) << sub;
}

TEST(AppPathsTest, DiscoverWithoutHomeOrVariableFails) {
  ScopedEnv dir("NIBBET_APP_DATA_DIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  auto paths = AppPaths::discover();
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().kind(), CoreError::Kind::InvalidInput);
  EXPECT_EQ(paths.error().message(), "invalid input: HOME is not set");
}

TEST(AppPathsTest, RelativeVariableIsKeptRelativeAndCreatedBelowTheWorkingFolder) {
  TempDir tmp;
  fs::path before = fs::current_path();
  // discover has to run while the working folder is the temporary one, since a relative root is
  // created below whatever folder is current at that moment.
  fs::current_path(tmp.path());
  ScopedEnv dir("NIBBET_APP_DATA_DIR", "rel/vault");
  auto paths = AppPaths::discover();
  // The working folder belongs to the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT returns at once and would leave later tests running in the temporary
  // folder.
  fs::current_path(before);
  ASSERT_OK(paths);
  EXPECT_EQ(paths->root(), fs::path("rel/vault"));
  EXPECT_TRUE(paths->root().is_relative());
  EXPECT_TRUE(fs::is_directory(tmp / "rel/vault/originals"));
}

TEST(AppPathsTest, DiscoverTwiceChangesNothingOnDisk) {
  TempDir tmp;
  ScopedEnv dir("NIBBET_APP_DATA_DIR", (tmp / "vault").string());
  ASSERT_OK(AppPaths::discover());
  // A file inside a media folder shows that the second discover neither empties nor recreates a
  // folder already in use.
  testing::write_file(tmp / "vault/originals/a.png", "png");
  // Taken after the write above, which changes the modification time of originals. As folder times
  // are part of the snapshot, even a file made and removed again by the second discover could
  // show.
  auto before = tree_state(tmp.path());
  ASSERT_OK(AppPaths::discover());
  EXPECT_EQ(tree_state(tmp.path()), before);
}

TEST(AppPathsTest, CreateAllStopsAtTheFirstFolderThatCannotBeMade) {
  TempDir tmp;
  fs::path root = tmp / "vault";
  fs::create_directories(root);
  // A plain file under this name blocks the second folder. The expectations below therefore fix
  // the order: originals comes before thumbnails, previews and logs after it.
  testing::write_file(root / "thumbnails", "a file where a folder belongs");
  auto made = AppPaths(root).create_all();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(root / "originals"));  // made before the failure, kept
  EXPECT_FALSE(fs::exists(root / "previews"));        // never reached
  EXPECT_FALSE(fs::exists(root / "logs"));
}

// --- relative paths -------------------------------------------------------------

TEST(AppPathsTest, ToRelativeStringComparesWholeComponents) {
  // Both paths are plain text; nothing under /lib/vault has to exist, so the conversion cannot
  // depend on the file system.
  struct Case {
    std::string root;
    std::string path;
    std::optional<std::string> relative;  // absent: UnsafePath
  };
  // "/lib/vaultx/a.png" starts with the characters of "/lib/vault", yet its component "vaultx"
  // differs from "vault", so it is refused. A trailing slash on the root makes no difference, and
  // the root itself gives an empty text. Backslashes come out as slashes, and the byte ff, which
  // is not valid UTF-8, becomes the replacement character EF BF BD.
  const Case cases[] = {
      {"/lib/vault", "/lib/vault/thumbnails/a.png", "thumbnails/a.png"},
      {"/lib/vault/", "/lib/vault/thumbnails/a.png", "thumbnails/a.png"},
      {"/lib/vault", "/lib/vault", ""},
      {"/lib/vault", "/lib/vaultx/a.png", std::nullopt},
      {"/lib/vault", "/lib/vau", std::nullopt},
      {"/lib/vault", "/lib", std::nullopt},
      {"/lib/vault", "/other/vault/a.png", std::nullopt},
      {"/lib/vault", "lib/vault/a.png", std::nullopt},
      // Nothing beyond the prefix is checked: `..` stays in the text.
      {"/lib/vault", "/lib/vault/a/../b.png", "a/../b.png"},
      {"/lib/vault", "/lib/vault/odd\\name.png", "odd/name.png"},
      {"/lib/vault", "/lib/vault/bad\xff.png", "bad\xEF\xBF\xBD.png"},
      {"rel/vault", "rel/vault/originals/x", "originals/x"},
  };
  for (const auto& c : cases) {
    // Names the failing row; an ASSERT inside the loop ends the whole test, so later rows are not
    // tried after it.
    SCOPED_TRACE(c.root + " : " + c.path);
    auto rel = AppPaths(c.root).to_relative_string(c.path);
    if (c.relative) {
      ASSERT_OK(rel);
      EXPECT_EQ(*rel, *c.relative);
    } else {
      ASSERT_FALSE(rel);
      EXPECT_EQ(rel.error().kind(), CoreError::Kind::UnsafePath);
      // The error carries the path as the caller gave it, not the root it was compared with.
      EXPECT_EQ(rel.error().path(), fs::path(c.path));
      EXPECT_EQ(rel.error().message(), "path is outside the Nibbet vault: " + c.path);
    }
  }
}

TEST(AppPathsTest, ResolveRelativePathRefusesAbsoluteAndParentComponents) {
  AppPaths paths("/lib/vault");
  struct Case {
    std::string relative;
    std::optional<std::string> resolved;  // absent: UnsafePath
  };
  // A parent component is refused wherever it stands, even in "a/..", which would end at the root
  // again. Single dots are kept as written. The empty text gives the root without a trailing
  // slash, which needs care: joining an empty path with the standard operator would give
  // "/lib/vault/".
  const Case cases[] = {
      {"originals/2024/05/x.png", "/lib/vault/originals/2024/05/x.png"},
      {"./a", "/lib/vault/./a"},
      {"", "/lib/vault"},
      {"a/./b", "/lib/vault/a/./b"},
      {"..a/b..", "/lib/vault/..a/b.."},  // dots inside a name are harmless
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {"/etc/x", std::nullopt},
      {"//etc/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto resolved = paths.resolve_relative_path(c.relative);
    if (c.resolved) {
      ASSERT_OK(resolved);
      // Compares the raw text, since fs::path equality works by component and would not notice a
      // doubled separator.
      EXPECT_EQ(resolved->native(), *c.resolved);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().kind(), CoreError::Kind::UnsafePath);
      EXPECT_EQ(resolved.error().path(), fs::path(c.relative));
    }
  }
}

TEST(AppPathsTest, RelativeTextOfAResolvedPathRoundTrips) {
  AppPaths paths("/lib/vault");
  // Relative texts must survive the way to an absolute path and back unchanged, so that a text
  // from one method can be given to the other.
  for (std::string rel : {"originals/ab/cd.png", "thumbnails/x.png", "previews/svg-cache/1.png"}) {
    ASSERT_OK_AND_ASSIGN(fs::path abs, paths.resolve_relative_path(rel));
    ASSERT_OK_AND_ASSIGN(std::string back, paths.to_relative_string(abs));
    EXPECT_EQ(back, rel);
  }
}

// --- write_atomic -----------------------------------------------------------------

TEST(WriteAtomicTest, ReplacesTheTargetAndLeavesOnlyIt) {
  TempDir tmp;
  fs::create_directories(tmp / "a/b/c");
  fs::path target = tmp / "a/b/c/file.bin";
  ASSERT_OK(storage::write_atomic(target, "first"));
  // The length is given because a C string would end at the zero byte: 6 letters, the zero and 5
  // more letters make 12 bytes.
  ASSERT_OK(storage::write_atomic(target, std::string("second\0bytes", 12)));
  EXPECT_EQ(testing::read_file(target), std::string("second\0bytes", 12));
  EXPECT_TRUE(temp_files_in(target.parent_path()).empty());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
  // mode has to be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteAtomicTest, WritesAnEmptyFileAndReplacesAWiderModeWith0600) {
  TempDir tmp;
  fs::path target = tmp / "f";
  testing::write_file(target, "old content");
  ::chmod(target.c_str(), 0644);
  // Empty content is a real write: the old bytes must go. The file also ends at 0600, so the 0644
  // of the replaced file is not carried over.
  ASSERT_OK(storage::write_atomic(target, ""));
  EXPECT_EQ(testing::read_file(target), "");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteAtomicTest, TargetWithoutParentGoesToTheWorkingFolder) {
  TempDir tmp;
  fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  // The parent of a bare file name is an empty path, so the temporary file needs the working
  // folder as its place. The result is kept and checked only after the working folder is restored.
  auto written = storage::write_atomic("plain.txt", "x");
  fs::current_path(before);
  ASSERT_OK(written);
  EXPECT_EQ(testing::read_file(tmp / "plain.txt"), "x");
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

TEST(WriteAtomicTest, FailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir tmp;
  fs::path target = tmp / "dir";
  // A file cannot be renamed over a folder, so the write fails at its final step, when a temporary
  // file could already lie beside the target. The inner folder shows that the target was not
  // cleared to make room.
  fs::create_directories(target / "inside");
  auto written = storage::write_atomic(target, "bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

// A writer never makes a folder in place of one that went away (a library
// folder moved while it runs).
TEST(WriteAtomicTest, AMissingFolderIsNotMade) {
  TempDir tmp;
  auto written = storage::write_atomic(tmp / "gone/file", "bytes");
  ASSERT_FALSE(written);
  // The system's error number stays readable in the error, so a caller can tell a missing folder
  // from other input or output failures.
  EXPECT_EQ(written.error().io().os_errno, ENOENT);
  EXPECT_FALSE(fs::exists(tmp / "gone"));
}

TEST(WriteAtomicTest, ParentThatIsAFileFailsWithIo) {
  TempDir tmp;
  testing::write_file(tmp / "file", "x");
  auto written = storage::write_atomic(tmp / "file/child", "bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(testing::read_file(tmp / "file"), "x");
}

TEST(WriteAtomicTest, ConcurrentWritersLeaveOneCompleteContent) {
  TempDir tmp;
  fs::path target = tmp / "shared.bin";
  std::vector<std::string> contents;
  // Eight contents of 64 KiB, each made of one letter from a to h. A mixture of two writers or a
  // cut-off file would equal none of them.
  for (char c = 'a'; c < 'a' + 8; ++c) contents.emplace_back(64 * 1024, c);
  std::vector<std::thread> writers;
  for (const auto& content : contents) {
    // The threads hold references to the target and to elements of `contents`, so neither may
    // change or go away before the join below.
    writers.emplace_back(
        [&target, &content] { EXPECT_OK(storage::write_atomic(target, content)); });
  }
  for (auto& w : writers) w.join();
  std::string final_content = testing::read_file(target);
  // Which writer finishes last is not fixed, so any one of the eight contents is right, as long as
  // it is whole.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

// --- safe_existing_file -----------------------------------------------------------

TEST(SafeExistingFileTest, ReturnsTheCanonicalPathOfARegularFile) {
  TempDir tmp;
  // The temporary folder may itself be reached through a symbolic link. Without canonical here the
  // expected path would differ from the resolved one the check returns.
  fs::path real = fs::canonical(tmp.path()) / "real.png";
  testing::write_file(real, "x");
  // The folder has to exist for "sub/../real.png" below, because the path is resolved through the
  // file system and not just as text.
  fs::create_directories(tmp / "sub");
  fs::create_symlink(real, tmp / "link.png");

  ASSERT_OK_AND_ASSIGN(fs::path via_link, storage::safe_existing_file(tmp / "link.png"));
  EXPECT_EQ(via_link, real);
  ASSERT_OK_AND_ASSIGN(fs::path via_dots, storage::safe_existing_file(tmp / "sub/../real.png"));
  EXPECT_EQ(via_dots, real);
}

TEST(SafeExistingFileTest, RefusesFoldersAndMissingFiles) {
  TempDir tmp;
  fs::path folder = fs::canonical(tmp.path()) / "folder";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, tmp / "folder-link");

  // Both names lead to the same folder, and the message gives the resolved path for both, so the
  // link's own name does not appear in it.
  for (const fs::path& p : {tmp / "folder", tmp / "folder-link"}) {
    auto checked = storage::safe_existing_file(p);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(checked.error().message(), "invalid input: " + folder.string() + " is not a file");
  }

  // A pipe exists and is no folder, so testing for folders alone would let it through. Opening one
  // to read can wait for a writer, so it has to be refused by its type.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  auto fifo = storage::safe_existing_file(tmp / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), CoreError::Kind::InvalidInput);

  // Something that is not there gives Io, while something of the wrong type gives InvalidInput;
  // callers can tell the two apart.
  for (const fs::path& p : {tmp / "missing.png", tmp / "missing/dir/x.png"}) {
    auto missing = storage::safe_existing_file(p);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  }
  // The link itself exists, but its target does not, so it counts as a missing file.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  auto dangling = storage::safe_existing_file(tmp / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), CoreError::Kind::Io);
}

// --- the database's files and staging areas ---------------------------------------

TEST(DatabaseFileTest, EveryNameThatLeadsToTheDatabaseOrItsSideFilesIsRecognised) {
  TempDir tmp;
  const fs::path db = tmp / "library/nibbet.db";
  fs::create_directories(db.parent_path() / "originals");
  // The suffixes are those SQLite adds for its write-ahead log, shared memory and rollback
  // journal; the empty one stands for the database itself.
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    testing::write_file(fs::path(db.string() + std::string(suffix)), "sqlite");
  }
  testing::write_file(tmp / "other.png", "png");
  // A hard link has a name and folder of its own but is the same file, so comparing paths cannot
  // find it; only the identity of the file can.
  fs::create_hard_link(db, tmp / "hard-link.png");
  fs::create_symlink(db.string() + "-wal", db.parent_path() / "originals/wal-link.png");
  // Leads to the database in two steps: the symbolic link resolves to the hard link, which is the
  // database file under another name.
  fs::create_symlink(tmp / "hard-link.png", tmp / "link-to-link.png");

  // A missing path and the folder holding the database both give a plain false, not an error.
  const struct {
    fs::path path;
    bool database;
  } cases[] = {
      {db, true},
      {db.parent_path() / "./nibbet.db", true},
      {db.parent_path() / "originals/../nibbet.db", true},
      {db.string() + "-wal", true},
      {db.string() + "-shm", true},
      {db.string() + "-journal", true},
      {tmp / "hard-link.png", true},
      {db.parent_path() / "originals/wal-link.png", true},
      {tmp / "link-to-link.png", true},
      {tmp / "other.png", false},
      {tmp / "missing.png", false},
      {db.parent_path(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::is_database_file(db, c.path), c.database) << c.path;
  }
  // Side files that do not exist (yet) match nothing.
  fs::remove(db.string() + "-journal");
  // With the journal gone, the check has to pass over a side file it cannot look up and still
  // answer for the others.
  EXPECT_FALSE(storage::is_database_file(db, tmp / "other.png"));
}

TEST(StagingAreaTest, ALiveAreaIsLeftAloneAndAnAbandonedOneIsSettledThenRemoved) {
  TempDir tmp;
  const fs::path temp = tmp / "temp";
  fs::create_directories(temp);
  ASSERT_OK_AND_ASSIGN(storage::StagingArea live, storage::StagingArea::create(temp));
  ASSERT_OK_AND_ASSIGN(storage::StagingArea dead, storage::StagingArea::create(temp));
  EXPECT_NE(live.folder(), dead.folder());
  const std::vector<std::string> targets{"originals/2026/01/a.png", "thumbnails/a.png"};
  // The recorded targets are what the sweep later hands to the callback, so they have to be
  // written down before the area is abandoned.
  ASSERT_OK(dead.record_targets(targets));
  testing::write_file(dead.file("original"), "half");
  const fs::path dead_folder = dead.folder();
  // Leaves the folder on disk without a live owner, the state the sweep looks for. The path was
  // copied before, so the abandoned object is not asked for it.
  dead.abandon();

  std::vector<std::vector<std::string>> settled;
  // Receives all paths of one area in a single call, so the outer vector counts the areas and the
  // inner one lists their paths.
  auto settle = [&](const std::vector<std::string>& t) -> Status {
    settled.push_back(t);
    return {};
  };
  ASSERT_OK_AND_ASSIGN(std::size_t swept, storage::sweep_staging(temp, settle));
  EXPECT_EQ(swept, 1u);
  // Each target, and the copy a move across file systems would put beside it.
  const std::string copy = ".nibbet-" + dead_folder.filename().string() + "-a.png";
  // One inner list means one call: `live` was not offered. Each target is followed by its copy in
  // the same folder, named from the staging folder and the file name: originals/2026/01/a.png
  // gives originals/2026/01/.nibbet-<folder>-a.png.
  EXPECT_EQ(settled,
            (std::vector<std::vector<std::string>>{
                {targets[0], "originals/2026/01/" + copy, targets[1], "thumbnails/" + copy}}));
  EXPECT_FALSE(fs::exists(dead_folder));
  EXPECT_TRUE(fs::is_directory(live.folder()));

  // A failing settlement keeps the area for the next sweep.
  const fs::path live_folder = live.folder();
  live.abandon();
  // The error of the callback becomes the error of the sweep. `live` recorded no targets, so this
  // also shows that such an area is offered for settlement too.
  auto refused = storage::sweep_staging(temp, [](const std::vector<std::string>&) -> Status {
    return fail(db::database_error("busy"));
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_directory(live_folder));
  ASSERT_OK_AND_ASSIGN(swept, storage::sweep_staging(temp, settle));
  EXPECT_EQ(swept, 1u);
  // Checks the whole of temp, so nothing belonging to either area may be left beside its folder.
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST(StagingAreaTest, MovesFilesIntoNewFoldersAndRemovesWhatIsLeftWhenDone) {
  TempDir tmp;
  fs::create_directories(tmp / "temp");
  fs::create_directories(tmp / "originals");
  fs::path folder;
  {
    // The inner block ends the area's life before the checks below; its folder is copied out first
    // because the object is gone by then.
    ASSERT_OK_AND_ASSIGN(storage::StagingArea area, storage::StagingArea::create(tmp / "temp"));
    folder = area.folder();
    ASSERT_OK(storage::write_atomic(area.file("a"), "bytes"));
    // This file is never moved, so it shows that leftovers go with the area.
    ASSERT_OK(storage::write_atomic(area.file("b"), "left"));
    // Only originals exists beforehand; the move makes 2026 and 05 itself.
    ASSERT_OK(area.move_into_place(area.file("a"), tmp / "originals/2026/05/x.png"));
    EXPECT_EQ(testing::read_file(tmp / "originals/2026/05/x.png"), "bytes");
    // The first move took the file out of the area, so a second move from the same name finds no
    // source.
    auto missing = area.move_into_place(area.file("a"), tmp / "originals/y.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_empty(tmp / "temp"));
}

// The layout is the opening's to make: a move makes folders inside a media
// folder, never the media folder, the library folder or temp/ itself.
TEST(StagingAreaTest, MakesNoFolderInPlaceOfTheLibraryOrAMediaFolder) {
  TempDir tmp;
  const fs::path root = tmp / "Library";
  // Only temp is made, so the media folder that the move needs is missing. The library is the
  // folder above temp: create gets no other path, yet the message below names the root.
  fs::create_directories(root / "temp");
  ASSERT_OK_AND_ASSIGN(storage::StagingArea area, storage::StagingArea::create(root / "temp"));
  ASSERT_OK(storage::write_atomic(area.file("a"), "bytes"));
  auto refused = area.move_into_place(area.file("a"), root / "originals/2026/05/x.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "file system error: the folder \"originals\" of the library \"" + root.string() +
                "\" is missing");
  EXPECT_FALSE(fs::exists(root / "originals"));
  // The target lies beside the library, not in it, and is refused with a different kind than a
  // missing media folder.
  EXPECT_EQ(area.move_into_place(area.file("a"), tmp / "elsewhere/x").error().kind(),
            CoreError::Kind::UnsafePath);

  // Takes the area's own folder away while `area` still lives, so its clean-up at the end of the
  // test has to cope with a folder that is gone.
  fs::remove_all(root / "temp");
  EXPECT_FALSE(storage::StagingArea::create(root / "temp"));
  EXPECT_FALSE(fs::exists(root / "temp"));
}

TEST(StagingAreaTest, ForeignEntriesGoOnlyOnceTheyAreOld) {
  TempDir tmp;
  const fs::path temp = tmp / "temp";
  fs::create_directories(temp / "svg-old");
  testing::write_file(temp / "svg-old/1600.png", "x");
  testing::write_file(temp / ".nibbet-abc123", "");
  testing::write_file(temp / "fresh", "x");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Set after the files are written, because adding 1600.png renews the time of its folder. That
  // inner file stays new, so the age of the folder itself decides.
  for (const char* name : {"svg-old", ".nibbet-abc123"}) fs::last_write_time(temp / name, old);
  auto settle = [](const std::vector<std::string>&) -> Status { return {}; };
  ASSERT_OK_AND_ASSIGN(std::size_t swept, storage::sweep_staging(temp, settle));
  // The result counts settled areas only; the two old entries are removed without being counted.
  EXPECT_EQ(swept, 0u);
  EXPECT_FALSE(fs::exists(temp / "svg-old"));
  EXPECT_FALSE(fs::exists(temp / ".nibbet-abc123"));
  EXPECT_TRUE(fs::exists(temp / "fresh"));
}

// --- sha256_hex -----------------------------------------------------------------

TEST(HashingTest, KnownDigestsInLowerCaseHex) {
  // The input is a std::string so that its length counts, not a closing zero: the one-byte row
  // would otherwise be the same as the empty one.
  struct Case {
    std::string bytes;
    std::string digest;
  };
  // A million bytes are exactly 15625 blocks of 64, so this row covers input of many blocks whose
  // padding needs a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    std::string hex = hashing::sha256_hex(c.bytes);
    EXPECT_EQ(hex, c.digest);
    // 32 bytes at two digits each. A small byte must keep its leading zero, as the 01 in the
    // digest of "abc" does.
    EXPECT_EQ(hex.size(), 64u);
  }
}

}  // namespace
}  // namespace nibbet
