#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/unique_fd.hpp"

namespace nibbet::storage {

// Makes `bytes` the complete new content of `target`: a fresh `.nibbet-XXXXXX`
// file beside it, written, fully synced, renamed over the target. Readers see
// the old file or the whole new one, never half of it. The target's folder
// must exist: a writer never makes a folder in place of one that went away.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The canonical path of an existing regular file, or an error.
Result<std::filesystem::path> safe_existing_file(const std::filesystem::path& path);

// Whether `path`, links followed, is the database file `database` or one of
// its -wal, -shm and -journal files, judged by device and inode from stat
// alone. Every path that comes from outside goes through this before anything
// opens it: SQLite's locks belong to the process and the file, so opening one
// of these files anywhere in the process and closing it again drops every lock
// the connection holds, and the next connection of another process to close
// then deletes the live WAL under it.
bool is_database_file(const std::filesystem::path& database, const std::filesystem::path& path);
// The same for a file already opened (its fstat).
bool is_database_file(const std::filesystem::path& database, const struct stat& opened);

// The library is its owner's alone: every folder in it 0700, every file 0600,
// whatever the umask. Creates `folder` and any missing parents with 0700.
Status create_private_folders(const std::filesystem::path& folder);
// Repairs an existing file or folder to 0600 or 0700 when this process's user
// owns it (another owner's file is left as it is); a missing path is fine.
Status make_private(const std::filesystem::path& path);
// Creates `file` empty with 0600 unless it exists; never opens an existing
// file, so no lock a connection holds on it is touched.
Status create_private_file(const std::filesystem::path& file);

// Closes a descriptor that a check found to lead somewhere it must not, unless
// it is one of the database's files: closing that would drop the connection's
// locks, so such a descriptor is kept open for the life of the process.
void close_refused(UniqueFd fd, const std::filesystem::path& database);

// A private folder below the library's temp/ for the files of one writer
// until they become the library's. The writer holds an exclusive lock on the
// folder for as long as the area lives; a clean-up pass of any process leaves
// a locked area alone, and sweeps one whose lock no process holds any more
// (its writer died). The targets recorded before the first file is moved out
// tell the sweep which library files the dead writer may have put in place.
//
// The library is the folder that holds `temp_folder`. Files move only below
// its media folders (originals/, ...), which must exist: the folders inside
// a media folder are made as needed, the media folder itself never.
class StagingArea {
 public:
  static Result<StagingArea> create(const std::filesystem::path& temp_folder);
  StagingArea(StagingArea&& other) noexcept;
  StagingArea& operator=(StagingArea&&) = delete;
  StagingArea(const StagingArea&) = delete;
  ~StagingArea();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file(std::string_view name) const { return folder_ / name; }

  // The root-relative library paths this area's files will be moved to
  // (with the copies `prepare_move` may put beside them).
  Status record_targets(std::span<const std::string> relative_paths);
  // Puts a staged file on the file system of its target ahead of the move,
  // when the target's folder lies on another one (a media folder that links
  // to another disk): a synced copy beside the target, which the move then
  // renames. Makes the target's folder.
  Status prepare_move(const std::filesystem::path& staged, const std::filesystem::path& target);
  // Moves a file of the area to its place in the library by a rename (its
  // folder made below the media folder); across file systems by a synced
  // copy beside the target, renamed over it.
  Status move_into_place(const std::filesystem::path& staged, const std::filesystem::path& target);
  // Lets the area go as a process that dies would: the lock is released and
  // the folder stays for the next sweep. For tests that stand in for a crash.
  void abandon();

 private:
  StagingArea(std::filesystem::path folder, UniqueFd lock)
      : folder_(std::move(folder)), lock_(std::move(lock)) {}
  Status make_target_folder(const std::filesystem::path& target) const;
  std::filesystem::path beside(const std::filesystem::path& target) const;
  Status copy_beside(const std::filesystem::path& staged, const std::filesystem::path& target);
  std::filesystem::path folder_;
  UniqueFd lock_;
  // Copies made beside their targets, not yet renamed into place.
  std::vector<std::filesystem::path> copies_;
};

// Sweeps `temp_folder`: every staging area whose writer is gone is handed to
// `settle` with its recorded targets and removed once `settle` succeeds. Any
// other entry is removed once it is older than `foreign_age` (nothing of this
// version puts anything else there; an older process might, and its renders
// end long before). Answers how many areas were settled.
Result<std::size_t> sweep_staging(
    const std::filesystem::path& temp_folder,
    const std::function<Status(const std::vector<std::string>& targets)>& settle,
    std::chrono::seconds foreign_age = std::chrono::hours(1));

}  // namespace nibbet::storage
