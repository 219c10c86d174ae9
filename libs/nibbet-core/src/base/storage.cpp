/*
 * Creates private files and folders, replaces files atomically, and stages new files in locked
 * folders before renaming them to their targets. A StagingArea is made by create(), notes its
 * targets with record_targets(), may copy ahead with prepare_move(), and puts files in place with
 * move_into_place(). Its destructor deletes what remains. The lock on the folder marks a living
 * writer: it vanishes with the process, so sweep_staging() can recognise a dead writer's folder,
 * hand the recorded targets to its callback and remove it.
 */
#include "nibbet/base/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "nibbet/base/ids.hpp"

namespace nibbet::storage {

namespace fs = std::filesystem;

namespace {
// O_EXCL makes the call fail with EEXIST if the name is taken, even by a symlink. Callers read
// errno when the descriptor is negative.
UniqueFd open_exclusive(const fs::path& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}
}  // namespace

// Works up to the nearest existing ancestor, then creates downwards with mode 0700. For "a/b" it
// handles "a" first; the empty parent of "a" ends the recursion. Folders that already exist keep
// their mode.
Status create_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  NIBBET_TRY(create_private_folders(folder.parent_path()));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Made meanwhile by someone else is fine; a file in the folder's place is not.
    const int err = errno;
    if (err != EEXIST || !fs::is_directory(folder, ec)) {
      return fail(IoError::from_errno(err == EEXIST ? ENOTDIR : err, folder));
    }
  }
  return {};
}

// Sets 0700 on a folder and 0600 on anything else, so a file with 0644 becomes 0600. A missing
// path, a symlink, or a path owned by another user is left alone and counts as success.
Status make_private(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(IoError::from_errno(errno, path));
  }
  if (st.st_uid != ::geteuid() || S_ISLNK(st.st_mode)) return {};
  const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
  // The mask includes the setuid, setgid and sticky bits, so a folder with 01700 is also reset to
  // 0700.
  if ((st.st_mode & 07777) == wanted) return {};
  if (::chmod(path.c_str(), wanted) != 0) return fail(IoError::from_errno(errno, path));
  return {};
}

// An existing file counts as success, with its content and mode untouched.
Status create_private_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() >= 0 || errno == EEXIST) return {};
  return fail(IoError::from_errno(errno, file));
}

// Writes and syncs a temporary file, then renames it over the target, so a reader sees either the
// old content or the new. The result has mode 0600, whatever the replaced file had.
Status write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  fs::path dir = parent.empty() ? fs::path(".") : parent;

  fs::path temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = dir / (".nibbet-" + ids::random_alnum(6));
    fd = open_exclusive(temp);
    // Only a name collision is worth another attempt; other errors end the loop at once.
    if (fd.get() >= 0 || errno != EEXIST) break;
  }
  if (fd.get() < 0) return fail(IoError::from_errno(errno, temp));

  // The error arrives as an argument because closing and unlinking may overwrite errno.
  auto fail_and_remove = [&](int err) -> Status {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(err, temp));
  };

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
  // Closing can still report a delayed write error, so it is checked before the rename.
  if (fd.close() != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(err, temp));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(err));
  }
  return {};
}

// Resolves symlinks first and returns the resolved path, so the file type check applies to the
// path the caller gets.
Result<fs::path> safe_existing_file(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(IoError::from_error_code(ec));
  if (!fs::is_regular_file(canonical, ec)) {
    return fail(CoreError::invalid_input(fmt::format("{} is not a file", display_path(canonical))));
  }
  return canonical;
}

// Compares device and inode instead of names, so a hard link or symlink to the database or one of
// its side files is recognised too. Side files that do not exist are skipped.
bool is_database_file(const fs::path& database, const struct stat& opened) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path side = database;
    side += suffix;
    struct stat st {};
    if (::stat(side.c_str(), &st) == 0 && st.st_dev == opened.st_dev &&
        st.st_ino == opened.st_ino) {
      return true;
    }
  }
  return false;
}

bool is_database_file(const fs::path& database, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return is_database_file(database, st);
}

// Closing any descriptor of a file drops all POSIX record locks the process holds on it. For a
// database file the descriptor is therefore released and left open, so that locks held through
// another descriptor survive.
void close_refused(UniqueFd fd, const fs::path& database) {
  struct stat st {};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && is_database_file(database, st)) {
    (void)fd.release();
  }
}

// --- staging areas ---------------------------------------------------------------

namespace {

constexpr std::string_view kAreaPrefix = "stage-";
constexpr std::string_view kTargetsFile = "targets";

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the descriptor still is the folder at `path`: a sweep may have
// removed the folder between its creation and the lock.
bool still_at(int fd, const fs::path& path) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         same_inode(opened, named);
}

// The folder, locked; none (errno says why) when it could not be.
UniqueFd lock_folder(const fs::path& folder, int operation) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fd;
  int rc;
  do {
    rc = ::flock(fd.get(), operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    // Closing may change errno, which callers use to tell ENOENT from other failures.
    fd.reset();
    errno = err;
  }
  return fd;
}

// Yields one entry per non-empty line, and a last line without a newline still counts: "a\n\nb"
// gives a and b. A folder without the file, whose writer never recorded anything, gives an empty
// list.
std::vector<std::string> read_targets(const fs::path& folder) {
  std::vector<std::string> targets;
  UniqueFd fd(::open((folder / kTargetsFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return targets;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) targets.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return targets;
}

}  // namespace

Result<StagingArea> StagingArea::create(const fs::path& temp_folder) {
  // temp/ is part of the library's layout, which only the opening makes.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path folder = temp_folder / (std::string(kAreaPrefix) + ids::random_alnum(12));
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(IoError::from_errno(errno, folder));
    }
    // Between the folder's creation and its lock a sweep may take it for a
    // dead writer's; then it is gone and a fresh one is made.
    UniqueFd lock = lock_folder(folder, LOCK_EX);
    if (lock.get() < 0) {
      if (errno == ENOENT) continue;
      return fail(IoError::from_errno(errno, folder));
    }
    if (!still_at(lock.get(), folder)) continue;
    return StagingArea(std::move(folder), std::move(lock));
  }
  return fail(IoError{EEXIST, "no staging folder could be made in " + display_path(temp_folder)});
}

StagingArea::StagingArea(StagingArea&& other) noexcept
    : folder_(std::move(other.folder_)),
      lock_(std::move(other.lock_)),
      copies_(std::move(other.copies_)) {
  // A moved-from path or vector has an unspecified value, so both are emptied explicitly.
  other.folder_.clear();
  other.copies_.clear();
}

StagingArea::~StagingArea() {
  // Without the lock, after abandon() or a move, the folder is no longer this object's to delete.
  if (lock_.get() < 0) return;
  for (const fs::path& copy : copies_) ::unlink(copy.c_str());
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

// Gives up the lock but leaves the folder and any copies on disk, so a later sweep_staging()
// treats them like a dead writer's and settles the recorded targets.
void StagingArea::abandon() {
  lock_.reset();
}

// Call this before the first move, so that a sweep after a crash learns of every file that may
// have been placed. A later call replaces the list, and the atomic write means a sweep never finds
// half of one.
Status StagingArea::record_targets(std::span<const std::string> relative_paths) {
  std::string text;
  for (const std::string& p : relative_paths) {
    // The newline separates entries in the file, so a path containing one could not be read back.
    if (p.empty() || p.find('\n') != std::string::npos) {
      return fail(CoreError::unsafe_path(fs::path(p)));
    }
    // A copy beside the target is as much a file this writer may leave
    // behind as the target itself.
    text += p + '\n' + beside(fs::path(p)).string() + '\n';
  }
  return write_atomic(folder_ / kTargetsFile, text);
}

// In an area named stage-X, the target books/a.epub gives books/.nibbet-stage-X-a.epub. The name
// depends on the area and target alone, so move_into_place() can find a copy made by
// prepare_move().
fs::path StagingArea::beside(const fs::path& target) const {
  return target.parent_path() /
         (".nibbet-" + folder_.filename().string() + "-" + target.filename().string());
}

// Accepts a target at least two levels below the root and creates the folders between. With root
// /lib and target /lib/books/x/a.epub, books must already exist, x is created if needed, and
// a.epub is not touched. /lib/a.epub is refused.
Status StagingArea::make_target_folder(const fs::path& target) const {
  // The area lies at root/temp/stage-X, so the root is two levels up.
  const fs::path root = folder_.parent_path().parent_path();
  auto root_it = root.begin();
  auto it = target.begin();
  for (; root_it != root.end(); ++root_it, ++it) {
    if (root_it->empty() && std::next(root_it) == root.end()) break;  // trailing slash
    // Comparing whole components keeps /library from passing as a path below /lib.
    if (it == target.end() || *root_it != *it) return fail(CoreError::unsafe_path(target));
  }
  if (it == target.end() || std::next(it) == target.end()) {
    return fail(CoreError::unsafe_path(target));
  }
  fs::path folder = root / *it;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(IoError{ENOENT, fmt::format("the folder \"{}\" of the library \"{}\" is missing",
                                            display_path(it->native()), display_path(root))});
  }
  // Stops before the last component, which is the file name.
  for (++it; std::next(it) != target.end(); ++it) {
    folder /= *it;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(IoError::from_errno(errno, folder));
    }
  }
  return {};
}

Status StagingArea::copy_beside(const fs::path& staged, const fs::path& target) {
  const fs::path copy = beside(target);
  UniqueFd in(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return fail(IoError::from_errno(errno, staged));
  ::unlink(copy.c_str());
  UniqueFd out = open_exclusive(copy);
  if (out.get() < 0) return fail(IoError::from_errno(errno, copy));
  // Noted as soon as the file exists, so the destructor also removes a copy that fails halfway.
  copies_.push_back(copy);
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::from_errno(errno, copy));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(IoError::from_errno(errno, copy));
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return fail(IoError::from_errno(errno, copy));
  in.reset();
  if (out.close() != 0) return fail(IoError::from_errno(errno, copy));
  return {};
}

// Does the slow part early: when staged file and target are on different devices, the data is
// copied now and move_into_place() needs just a rename. On the same device there is nothing to
// prepare.
Status StagingArea::prepare_move(const fs::path& staged, const fs::path& target) {
  NIBBET_TRY(make_target_folder(target));
  struct stat from {
  }, to{};
  if (::stat(staged.c_str(), &from) != 0) return fail(IoError::from_errno(errno, staged));
  if (::stat(target.parent_path().c_str(), &to) != 0) {
    return fail(IoError::from_errno(errno, target.parent_path()));
  }
  if (from.st_dev == to.st_dev) return {};
  return copy_beside(staged, target);
}

Status StagingArea::move_into_place(const fs::path& staged, const fs::path& target) {
  NIBBET_TRY(make_target_folder(target));
  const fs::path copy = beside(target);
  // After a copy is placed, the staged original stays in the area until the destructor removes it.
  if (auto prepared = std::find(copies_.begin(), copies_.end(), copy); prepared != copies_.end()) {
    if (::rename(copy.c_str(), target.c_str()) != 0)
      return fail(IoError::from_errno(errno, target));
    copies_.erase(prepared);
    return {};
  }
  if (::rename(staged.c_str(), target.c_str()) == 0) return {};
  // EXDEV can occur even with equal device numbers, for instance between two mounts of one file
  // system, so prepare_move() may have made no copy.
  if (errno != EXDEV) return fail(IoError::from_errno(errno, target));
  // Another file system: the copy is made and synced beside the target, so
  // the step that puts it in place is still one rename.
  NIBBET_TRY(copy_beside(staged, target));
  if (::rename(copy.c_str(), target.c_str()) != 0) return fail(IoError::from_errno(errno, target));
  std::erase(copies_, copy);
  return {};
}

// Returns how many staging folders were settled and removed; foreign entries are not counted. If
// settle fails, the sweep stops and that folder stays for a later run.
Result<std::size_t> sweep_staging(
    const fs::path& temp_folder,
    const std::function<Status(const std::vector<std::string>& targets)>& settle,
    std::chrono::seconds foreign_age) {
  std::vector<fs::path> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(temp_folder, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
      return fail(IoError::from_error_code(ec));
    }
    // Paths are collected first because deleting entries during the iteration could affect what it
    // yields.
    for (const fs::directory_entry& e : it) entries.push_back(e.path());
  }
  std::size_t settled = 0;
  for (const fs::path& entry : entries) {
    std::error_code ec;
    const std::string name = entry.filename().string();
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) continue;
    if (name.starts_with(kAreaPrefix) && fs::is_directory(status)) {
      UniqueFd lock = lock_folder(entry, LOCK_EX | LOCK_NB);
      if (lock.get() < 0) continue;  // its writer is alive (or it has just gone)
      // The lock is held through settling and removal, which keeps a second sweep off the same
      // folder.
      if (still_at(lock.get(), entry)) {
        NIBBET_TRY(settle(read_targets(entry)));
        fs::remove_all(entry, ec);
        if (!ec) ++settled;
      }
      continue;
    }
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    const auto age =
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
    // Anything that is not a staging folder is judged by its modification time: with a limit of
    // 3600 seconds, an entry changed 600 seconds ago stays. A time in the future gives a negative
    // age and stays too.
    if (age < foreign_age) continue;
    fs::remove_all(entry, ec);
  }
  return settled;
}

}  // namespace nibbet::storage
