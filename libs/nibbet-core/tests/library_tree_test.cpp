// The library under a folder that changes while it is open: moved, removed or
// replaced folders stop every write, stored files that went missing come back
// from an import of the same picture, media folders on another file system,
// and a full or read-only disk.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "nibbet/base/storage.hpp"
#include "nibbet/store/import.hpp"
#include "nibbet/store/write_gate.hpp"
#include "nibbet/testing/assertions.hpp"
#include "nibbet/testing/library_fixture.hpp"
#include "nibbet/testing/media_pictures.hpp"
#include "nibbet/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace nibbet {
namespace {

using testing::Encoding;

// Compared as a whole, so a change to the library's wording has to be made here too. The text
// carries no prefix for the kind of error.
const std::string kMoved =
    "The library folder was moved or removed while Nibbet was running; restart Nibbet to open it "
    "again";

// The colour, one value per channel, is all that tells two pictures apart. The same colour gives
// the same picture again, which an import recognises; tests that need separate assets must pass
// different colours.
std::string png(std::vector<std::uint16_t> colour) {
  return testing::encode(testing::solid(120, 80, colour), Encoding::Png);
}

// A file outside every library, for imports.
class Inputs {
 public:
  // Writing a name again replaces the file. The folder lives as long as this object, so `Inputs`
  // must outlive the imports that read from it.
  fs::path write(const std::string& name, std::string_view bytes) {
    testing::write_file(dir_ / name, bytes);
    return dir_ / name;
  }

 private:
  testing::TempDir dir_{"nibbet-inputs"};
};

// Every kind of write, each answering its status.
using Write = std::function<Status(const NibbetCore&, const Nibbet& item, const fs::path& input)>;
// The name appears in the trace of a failure, which is the only way to tell which round of the
// nested loops failed.
struct NamedWrite {
  std::string name;
  Write run;
};

// The table that the write gate test runs through. A write that isn't listed here isn't tested
// against a changed folder.
std::vector<NamedWrite> every_write() {
  // Brings results of different types to one `Status` by dropping the value and keeping the error.
  // The entries capture it by copy because they are called after this function has returned. The
  // item deletions already answer a status and go without it.
  auto status = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  return {
      {"import", [=](const NibbetCore& c, const Nibbet&,
                     const fs::path& f) { return status(c.import_image({}, f, {})); }},
      {"create frame", [=](const NibbetCore& c, const Nibbet&,
                           const fs::path&) { return status(c.create_frame({}, "New")); }},
      {"edit item",
       [=](const NibbetCore& c, const Nibbet& n, const fs::path&) {
         return status(c.update_nibbet(n.id, std::string("t"), std::nullopt));
       }},
      {"trash item", [=](const NibbetCore& c, const Nibbet& n,
                         const fs::path&) { return c.delete_nibbet_with_policy(n.id, 30); }},
      {"delete for good",
       [=](const NibbetCore& c, const Nibbet& n, const fs::path&) {
         return c.delete_nibbet_with_policy(n.id, std::nullopt);
       }},
      {"empty trash", [=](const NibbetCore& c, const Nibbet&,
                          const fs::path&) { return status(c.empty_trash()); }},
      {"smart frame",
       [=](const NibbetCore& c, const Nibbet&, const fs::path&) {
         return status(c.create_smart_frame("S", NibbetFilter{}));
       }},
      {"file clean-up", [=](const NibbetCore& c, const Nibbet&,
                            const fs::path&) { return status(c.retry_pending_file_cleanup()); }},
  };
}

// `apply` tells the test where the files went, so that a folder moved out of its place can be
// removed after the round.
struct Change {
  std::string name;
  // Changes the library under the open handle; answers where its files are now
  // (empty when they are gone).
  std::function<fs::path(const fs::path& root)> apply;
};

TEST(WriteGate, AChangedLibraryFolderRefusesEveryWriteAndKeepsItsReads) {
  const std::vector<Change> changes = {
      {"folder moved",
       [](const fs::path& root) {
         // On Linux open files follow a renamed folder, so the database stays readable while the
         // path it was opened by is gone.
         fs::rename(root, root.string() + "-moved");
         return fs::path(root.string() + "-moved");
       }},
      {"folder removed",
       [](const fs::path& root) {
         // Deleted files stay readable through handles that are still open, so reads work even
         // here.
         fs::remove_all(root);
         return fs::path();
       }},
      {"folder moved and another made in its place",
       [](const fs::path& root) {
         // A folder exists at the old path again, so a check that only asks whether the path
         // exists would pass. The gate has to tell this folder from the one it opened.
         fs::rename(root, root.string() + "-moved");
         fs::create_directories(root / "originals");
         return fs::path(root.string() + "-moved");
       }},
      {"database replaced",
       [](const fs::path& root) {
         // Copy and rename put a different file with the same name and content in place. Writing
         // to the open one from then on would change a database that no path leads to.
         fs::copy_file(root / "nibbet.db", root / "backup.db");
         fs::rename(root / "backup.db", root / "nibbet.db");
         return root;
       }},
      {"media folder moved",
       [](const fs::path& root) {
         // The root and the database are untouched here; a missing media folder alone must shut
         // the gate.
         fs::rename(root / "originals", root / "originals-old");
         return root;
       }},
  };
  Inputs inputs;
  for (const Change& change : changes) {
    // Each of the 5 changes meets each of the 8 writes with a library of its own, 40 in all. A
    // shared library would prove less, since a gate shut by the first write would refuse the
    // others whether they check or not.
    for (const NamedWrite& write : every_write()) {
      SCOPED_TRACE(change.name + " / " + write.name);
      testing::Library lib;
      Nibbet item = lib.add({});
      // Puts a second item in the trash, so emptying it would have something to delete.
      ASSERT_OK(lib.core().delete_nibbet_with_policy(lib.add({}).id, 30));
      // Passes before the change, so the refusal below can come only from the change.
      ASSERT_OK(lib.core().check_writes());
      const std::int64_t rows = lib.count("SELECT count(*) FROM nibbets");
      const fs::path now = change.apply(lib.root());

      auto refused = write.run(lib.core(), item, inputs.write("p.png", png({10, 200, 30})));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), CoreError::Kind::WritesRefused);
      // The answer must be the gate's own text, not whatever file or database error the write
      // would run into later.
      EXPECT_EQ(refused.error().message(), kMoved);
      // Reads of the open database go on.
      ASSERT_OK_AND_ASSIGN(Nibbet read, lib.core().get_nibbet(item.id));
      EXPECT_EQ(read.id, item.id);
      EXPECT_EQ(lib.count("SELECT count(*) FROM nibbets"), rows);
      // Nothing was made at the old place, and the gate stays shut.
      if (change.name == "folder removed" || change.name == "folder moved") {
        EXPECT_FALSE(fs::exists(lib.root()));
      }
      if (change.name == "media folder moved") {
        // A write that made the missing folder again would hide the loss and scatter new files, so
        // its absence is checked after the refusal.
        EXPECT_FALSE(fs::exists(lib.root() / "originals"));
      }
      EXPECT_FALSE(lib.core().check_writes());
      // A moved folder lies beside the library's root and has to be removed here. Where the files
      // stayed at the root there is nothing extra to remove.
      if (!now.empty() && now != lib.root()) fs::remove_all(now);
    }
  }
}

TEST(WriteGate, AWriteThatSlipsPastTheCheckCommitsNothing) {
  testing::Library lib;
  const fs::path moved = lib.root().string() + "-moved";
  fs::rename(lib.root(), moved);
  {
    // Straight on the connection, past every operation's own check.
    ASSERT_OK_AND_ASSIGN(ConnGuard conn, lib.core().conn());
    // The statement must fail by itself, so the last check lies at the connection, below the
    // operations that ask the gate first.
    EXPECT_FALSE(conn->execute("UPDATE vault_metadata SET revision = revision + 100"));
  }
  // Moved back so that the revision can be read with the library in its place. Adding 100 makes
  // the trace of a lost write plain: a value below 100 shows that it never landed, whatever the
  // set-up itself added.
  fs::rename(moved, lib.root());
  EXPECT_LT(lib.count("SELECT revision FROM vault_metadata"), 100);
  // Once shut, the gate stays shut even when the folder comes back.
  EXPECT_FALSE(lib.core().check_writes());
}

TEST(WriteGate, AReasonGivenByAnotherCheckIsTheOneEveryWriteAnswers) {
  testing::Library lib;
  lib.core().write_gate().close(CoreError::writes_refused("The library is damaged"));
  // The first reason stays. A later call to `close` must not replace it, so that the user is told
  // the original cause.
  lib.core().write_gate().close(CoreError::writes_refused("a later reason"));
  auto refused = lib.core().create_frame({}, "A");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The library is damaged");
  EXPECT_OK(lib.core().list_frames());
}

// --- damaged stored files --------------------------------------------------------------

struct Damage {
  // Each entry spoils one stored file, or the folder of one, and leaves the others whole.
  std::string name;
  std::function<void(const fs::path& original, const fs::path& thumbnail, const fs::path& preview)>
      apply;
};

TEST(Repair, AnImportOfTheSamePictureRestoresDamagedFilesAndKeepsTheItem) {
  // The entries differ in what a check must look at: a missing file shows by its path, a truncated
  // or empty one only by its size or content. With the folder gone the repair also has to make the
  // folder again.
  const std::vector<Damage> damages = {
      {"original missing", [](auto& o, auto&, auto&) { fs::remove(o); }},
      {"original truncated", [](auto& o, auto&, auto&) { fs::resize_file(o, 10); }},
      {"original's folder missing", [](auto& o, auto&, auto&) { fs::remove_all(o.parent_path()); }},
      {"thumbnail missing", [](auto&, auto& t, auto&) { fs::remove(t); }},
      {"preview empty", [](auto&, auto&, auto& p) { fs::resize_file(p, 0); }},
  };
  Inputs inputs;
  const std::string bytes = png({240, 120, 10});
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    testing::Library lib;
    const fs::path file = inputs.write("sunset.png", bytes);
    ASSERT_OK_AND_ASSIGN(Nibbet item, lib.core().import_image({}, file, {}));
    const std::string frame = lib.frame("Elsewhere");
    // A second membership, a title, a note and a tag are added before the damage, so that a repair
    // which replaced the item instead of its files would lose something visible.
    ASSERT_OK_AND_ASSIGN(Nibbet linked, lib.core().add_existing_nibbet_to_frame(item.id, frame));
    ASSERT_OK(lib.core().update_nibbet(item.id, std::string("Kept title"), std::string("a note")));
    ASSERT_OK(lib.core().set_nibbet_tags(item.id, {"kept"}));
    // Read before the damage. The thumbnail made again must equal it byte for byte.
    const std::string thumbnail = testing::read_file(lib.file(item.thumbnail_path));
    damage.apply(lib.file(item.original_path), lib.file(item.thumbnail_path),
                 lib.file(*item.preview_path));

    // The same picture again answers the item whose files it put back.
    ASSERT_OK_AND_ASSIGN(Nibbet again, lib.core().import_image({}, file, {}));
    // With whole files this import would be refused as a duplicate. Here it succeeds and answers
    // the item that was there already, not a new one.
    EXPECT_EQ(again.id, item.id);
    EXPECT_EQ(again.title, "Kept title");
    EXPECT_EQ(again.note, "a note");
    EXPECT_EQ(testing::read_file(lib.file(item.original_path)), bytes);
    EXPECT_EQ(testing::read_file(lib.file(item.thumbnail_path)), thumbnail);
    // The preview is only checked to have content, not to match its former bytes.
    EXPECT_GT(fs::file_size(lib.file(*item.preview_path)), 0u);
    ASSERT_OK_AND_ASSIGN(auto tags, lib.core().nibbet_tags(item.id));
    EXPECT_EQ(tags, std::vector<std::string>{"kept"});
    EXPECT_OK(lib.core().get_nibbet(linked.id));
    EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 1);
    // The item and its second membership; the repair must add neither a row nor an asset.
    EXPECT_EQ(lib.count("SELECT count(*) FROM nibbets"), 2);
    EXPECT_EQ(lib.count("SELECT count(*) FROM pending_file_deletions"), 0);
    // Nothing is left in the staging folders or beside the files.
    EXPECT_TRUE(fs::is_empty(lib.root() / "temp"));
    // Walks the whole library, since a copy for an unfinished move can lie beside any stored file
    // and not only under `temp`.
    for (const auto& e : fs::recursive_directory_iterator(lib.root())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".nibbet-")) << e.path();
    }
  }
}

TEST(Repair, WholeFilesAreNeverTouchedAndATrashedItemStaysADuplicate) {
  testing::Library lib;
  Inputs inputs;
  const fs::path file = inputs.write("a.png", png({1, 2, 3}));
  ASSERT_OK_AND_ASSIGN(Nibbet item, lib.core().import_image({}, file, {}));
  // An unchanged time stamp after the second import shows that the file was left alone, which
  // equal content couldn't prove.
  const auto written = fs::last_write_time(lib.file(item.original_path));
  auto again = lib.core().import_image({}, file, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreError::Kind::DuplicateMembership);
  EXPECT_EQ(fs::last_write_time(lib.file(item.original_path)), written);

  ASSERT_OK(lib.core().delete_nibbet_with_policy(item.id, 30));
  // Damages the file of an item that is in the trash. The import repairs it but still answers a
  // duplicate, marked as trashed, because putting files back must not bring the item out of the
  // trash.
  fs::remove(lib.file(item.original_path));
  again = lib.core().import_image({}, file, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreError::Kind::DuplicateMembership);
  EXPECT_TRUE(again.error().membership().trashed);
  // The files are back all the same, for a restore.
  EXPECT_TRUE(fs::exists(lib.file(item.original_path)));
}

// --- file systems -----------------------------------------------------------------------

// A folder on another file system than the system's temporary folder, or
// none (the test then skips).
std::optional<fs::path> other_file_system() {
  struct stat tmp {
  }, shm{};
  if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0) return std::nullopt;
  // Two paths are on the same file system when their device numbers agree. They must differ here,
  // because a rename between file systems fails and the library has to copy instead, which is the
  // path these tests are after.
  if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == tmp.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    return std::nullopt;
  }
  return fs::path("/dev/shm");
}

TEST(MediaFolderElsewhere, ImportsRepairsAndDeletionsWorkThroughALinkToAnotherDisk) {
  auto other = other_file_system();
  if (!other) GTEST_SKIP() << "no second file system here";
  // The random ending keeps test runs at the same time out of each other's folder.
  const fs::path elsewhere = *other / ("nibbet-originals-" + ids::random_alnum(8));
  fs::create_directories(elsewhere);
  testing::Library lib;
  // Works only while the folder is empty, so the link has to be set before the first import.
  fs::remove(lib.root() / "originals");
  fs::create_directory_symlink(elsewhere, lib.root() / "originals");
  // The open library knows the folder it started with and would take the link for a changed media
  // folder, as in the gate test. Opening again makes the linked folder the expected one.
  lib.reopen();
  Inputs inputs;
  const std::string bytes = png({9, 90, 190});
  const fs::path file = inputs.write("far.png", bytes);

  ASSERT_OK_AND_ASSIGN(Nibbet item, lib.core().import_image({}, file, {}));
  // Drops the first part of the stored path, because the link itself stands for it:
  // `originals/a/b.png` becomes `a/b.png` below the other folder.
  const fs::path stored = elsewhere / fs::path(item.original_path).lexically_relative("originals");
  EXPECT_EQ(testing::read_file(stored), bytes);
  fs::remove(stored);
  ASSERT_OK_AND_ASSIGN(Nibbet again, lib.core().import_image({}, file, {}));
  EXPECT_EQ(again.id, item.id);
  EXPECT_EQ(testing::read_file(stored), bytes);
  // Only the file itself is on the other disk: no copy is left beside it.
  std::size_t files = 0;
  // Adds 1 for a regular file and 0 for a folder.
  for (const auto& e : fs::recursive_directory_iterator(elsewhere)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  ASSERT_OK(lib.core().delete_nibbet_with_policy(item.id, std::nullopt));
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(lib.count("SELECT count(*) FROM pending_file_deletions"), 0);
  // This folder belongs to no temporary directory object, so the test removes it itself.
  fs::remove_all(elsewhere);
}

TEST(MediaFolderElsewhere, ACopyLeftBesideItsTargetByADeadWriterIsSwept) {
  auto other = other_file_system();
  if (!other) GTEST_SKIP() << "no second file system here";
  const fs::path elsewhere = *other / ("nibbet-originals-" + ids::random_alnum(8));
  fs::create_directories(elsewhere);
  testing::Library lib;
  fs::remove(lib.root() / "originals");
  fs::create_directory_symlink(elsewhere, lib.root() / "originals");
  lib.reopen();
  {
    ASSERT_OK_AND_ASSIGN(storage::StagingArea area,
                         storage::StagingArea::create(lib.root() / "temp"));
    const std::vector<std::string> targets{"originals/2026/01/x.png"};
    // The target is recorded before anything is moved, so a trace of it exists however early the
    // writer dies.
    ASSERT_OK(area.record_targets(targets));
    ASSERT_OK(storage::write_atomic(area.file("x"), "bytes"));
    // Stops short of the final step: the bytes now lie on the other file system, but not yet under
    // the target's name.
    ASSERT_OK(area.prepare_move(area.file("x"), lib.file(targets[0])));
    // Gives the area up without finishing the move, to stand for a process that died at this
    // point.
    area.abandon();
  }
  std::size_t before = 0;
  for (const auto& e : fs::recursive_directory_iterator(elsewhere)) before += e.is_regular_file();
  // Confirms that the copy is really there, or the count of 0 after the clean-up would prove
  // nothing.
  EXPECT_EQ(before, 1u);
  // Nothing was queued for this file, so the clean-up has to find the copy by way of the staging
  // area left behind, not the deletion queue.
  ASSERT_OK(lib.core().retry_pending_file_cleanup());
  std::size_t after = 0;
  for (const auto& e : fs::recursive_directory_iterator(elsewhere)) after += e.is_regular_file();
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(lib.count("SELECT count(*) FROM pending_file_deletions"), 0);
  fs::remove_all(elsewhere);
}

// A small file system of its own, mounted for one test; skipped where this
// process may not mount.
class SmallDisk {
 public:
  // A failed mount, as for a process without the right to mount, is only remembered. The test must
  // ask `mounted()` before it uses the disk, or it would fill the real file system.
  explicit SmallDisk(std::uint64_t mib) {
    std::error_code ec;
    fs::create_directories(dir_.path() / "disk", ec);
    const std::string options = "size=" + std::to_string(mib) + "m,mode=0700";
    mounted_ = ::mount("tmpfs", (dir_.path() / "disk").c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // A detached unmount succeeds even while files on the disk are open. It runs before `dir_` is
    // destroyed, so the temporary folder is no longer a mount point when its turn comes.
    if (mounted_) ::umount2((dir_.path() / "disk").c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  fs::path path() const { return dir_.path() / "disk"; }
  // Makes `folder` (below the disk) read-only, or writable again, through a
  // read-only bind mount of its own: a read-only remount of the whole disk is
  // refused while the database is open for writing.
  void read_only(const fs::path& folder, bool ro) const {
    // Takes two calls because Linux ignores the read-only flag when a bind mount is first made; it
    // takes effect in the remount. An ASSERT here leaves only this method, not the test that
    // called it.
    if (ro) {
      ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0)
          << std::strerror(errno);
      ASSERT_EQ(
          ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    } else {
      ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }
  // Fills what is left with one file.
  void fill() const {
    // Works in two passes. Blocks of 65,536 bytes fill the disk quickly until one no longer fits,
    // and the second file then takes the rest byte by byte.
    FILE* f = std::fopen((path() / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(1 << 16, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    std::string byte(1, 'x');
    f = std::fopen((path() / "filler-small").c_str(), "wb");
    // On a disk that is already full this file may not open at all, which is fine.
    if (f != nullptr) {
      // The flush after each byte sends it to the disk at once; otherwise it would sit in the
      // buffer and the full disk would show late.
      while (std::fwrite(byte.data(), 1, 1, f) == 1 && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
  }
  void unfill() const {
    // `fs::remove` doesn't mind a missing file, so it's no matter whether the second one was made.
    fs::remove(path() / "filler");
    fs::remove(path() / "filler-small");
  }

 private:
  testing::TempDir dir_{"nibbet-disk"};
  bool mounted_ = false;
};

TEST(FullDisk, FreeingSpaceWorksAndTheMessagesNameTheLibraryFolder) {
  SmallDisk disk(64);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const fs::path root = disk.path() / "Library";
  ASSERT_OK(AppPaths(root).create_all());
  Inputs inputs;
  std::vector<Nibbet> items;
  {
    ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(AppPaths(root)));
    // The reserve is a file of fixed size that is in place from the opening on. It keeps room for
    // the writes that free space.
    EXPECT_EQ(fs::file_size(root / WriteGate::kReserveName), WriteGate::kReserveBytes);
    for (int i = 0; i < 6; ++i) {
      ASSERT_OK_AND_ASSIGN(
          Nibbet n,
          core.import_image(
              {}, inputs.write(fmt::format("p{}.png", i), png({std::uint16_t(i * 40), 9, 9})), {}));
      items.push_back(n);
    }
    // Done before the disk is filled, since trashing writes to the database as well.
    for (const Nibbet& n : items) ASSERT_OK(core.delete_nibbet_with_policy(n.id, 30));
    disk.fill();

    // The picture itself is written to the inputs folder, outside the small disk, so only the
    // library meets the lack of space.
    auto refused = core.import_image({}, inputs.write("full.png", png({1, 250, 1})), {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("is full"), std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find(root.string()), std::string::npos);
    // The folder used for staging is an inner detail; the user should read the path of the library
    // instead.
    EXPECT_EQ(refused.error().message().find("stage-"), std::string::npos);

    // The one way to get space back works on the full disk.
    ASSERT_OK_AND_ASSIGN(PurgeReport purged, core.empty_trash());
    EXPECT_EQ(purged.nibbets, items.size());
    // No deferred file means that the space was given back at once, not just promised in the
    // queue.
    EXPECT_EQ(purged.cleanup.deferred, 0u);
    for (const Nibbet& n : items) EXPECT_FALSE(fs::exists(root / n.original_path));
    disk.unfill();
    // With room again, the next freeing write makes the reserve again.
    ASSERT_OK(core.empty_trash());
    EXPECT_EQ(fs::file_size(root / WriteGate::kReserveName), WriteGate::kReserveBytes);
    ASSERT_OK(core.import_image({}, inputs.write("after.png", png({5, 5, 250})), {}));
  }
  ASSERT_OK_AND_ASSIGN(NibbetCore reopened, NibbetCore::from_paths(AppPaths(root)));
  EXPECT_OK(reopened.list_frames());
  ASSERT_OK_AND_ASSIGN(std::vector<Nibbet> left, reopened.list_all_nibbets());
  // Only the picture imported after the space was freed; the refused one left no item behind.
  EXPECT_EQ(left.size(), 1u);
}

TEST(FullDisk, AReadOnlyDiskIsNamedInPlainWords) {
  SmallDisk disk(32);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const fs::path root = disk.path() / "Library";
  ASSERT_OK(AppPaths(root).create_all());
  Inputs inputs;
  ASSERT_OK_AND_ASSIGN(NibbetCore core, NibbetCore::from_paths(AppPaths(root)));
  // Imports stage their files in `temp`, so this alone stops them, while the database elsewhere on
  // the disk stays writable.
  disk.read_only(root / "temp", true);
  auto refused = core.import_image({}, inputs.write("ro.png", png({3, 3, 3})), {});
  // Undone before the first check on the result, which could end the test early.
  disk.read_only(root / "temp", false);
  ASSERT_FALSE(refused);
  // Names the library folder although only `temp` was read-only, so the text doesn't depend on
  // which inner folder failed.
  EXPECT_EQ(refused.error().message(),
            "file system error: the disk that holds the library folder \"" + root.string() +
                "\" is read-only");
}

}  // namespace
}  // namespace nibbet
