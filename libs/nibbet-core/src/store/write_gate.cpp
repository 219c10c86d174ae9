/*
 * Refuses library writes once a path recorded by arm no longer leads to the same file or folder.
 * arm notes the device and inode of six paths and hooks SQLite's commit; from then on the hook and
 * direct calls of check compare them again, and the first mismatch is kept under the mutex as a
 * refusal that nothing here clears. A file of reserved blocks in the root is given up when space
 * is short and rebuilt when there is room. Disk errors are reworded for the user at the end.
 */
#include "nibbet/store/write_gate.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "nibbet/base/ids.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/base/unique_fd.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/store/store.hpp"

namespace nibbet {

namespace fs = std::filesystem;

namespace {

// SQLite turns a non-zero answer into a rollback of the commit.
int refuse_commit(void* gate) {
  // The pointer is the gate that arm registered, so the gate must stay at its address while the
  // connection can commit.
  return static_cast<const WriteGate*>(gate)->check() ? 0 : 1;
}

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

CoreError WriteGate::moved_error() {
  return CoreError::writes_refused(
      "The library folder was moved or removed while Nibbet was running; restart Nibbet to open "
      "it again");
}

// A path that cannot be read ends arming before the hook is set. The list is filled, and later
// read, without the mutex, so arming must finish before other threads call check.
Status WriteGate::arm(db::Connection& conn) {
  identities_.clear();
  for (const fs::path& p : {paths_.root(), paths_.database(), paths_.originals(),
                            paths_.thumbnails(), paths_.previews(), paths_.temp()}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(IoError::from_errno(errno, p));
    identities_.push_back({p, st.st_dev, st.st_ino});
  }
  sqlite3_commit_hook(conn.raw(), refuse_commit, this);
  return {};
}

std::optional<CoreError> WriteGate::identity_lost() const {
  // By path, links followed: a media folder may be a link to another disk,
  // and what counts is the folder the path leads to now.
  for (const Identity& id : identities_) {
    struct stat st {};
    // A new folder made under the old name has another inode, so it counts as lost just like a
    // missing one.
    if (::stat(id.path.c_str(), &st) != 0 || st.st_dev != id.dev || st.st_ino != id.ino) {
      return moved_error();
    }
  }
  return std::nullopt;
}

Status WriteGate::check() const {
  {
    // The lock ends with this block because close takes the same mutex. A stored refusal answers
    // first, so moving the folder back does not reopen the gate.
    std::lock_guard lock(mutex_);
    if (refusal_) return fail(*refusal_);
  }
  if (auto lost = identity_lost()) {
    close(*lost);
    return fail(std::move(*lost));
  }
  return {};
}

void WriteGate::close(CoreError reason) const {
  std::lock_guard lock(mutex_);
  // The first reason stays and is logged once.
  if (refusal_) return;
  logging::warn("library writes are refused", {{"reason", reason.message()}});
  refusal_ = std::move(reason);
}

bool WriteGate::closed() const {
  std::lock_guard lock(mutex_);
  return refusal_.has_value();
}

// --- the space reserve ---------------------------------------------------------------

void WriteGate::release_reserve() const {
  (void)::unlink((paths_.root() / kReserveName).c_str());
}

void WriteGate::replenish_reserve() const {
  const fs::path reserve = paths_.root() / kReserveName;
  struct stat st {};
  if (::stat(reserve.c_str(), &st) == 0) return;
  if (!check()) return;
  auto available = free_bytes(paths_.root());
  // Asking for twice the size leaves about one reserve's worth free after the file is made.
  if (!available || *available < 2 * kReserveBytes) return;
  // Made under a name of its own and renamed: the reserve is whole or absent.
  const fs::path part = paths_.root() / (".nibbet-" + ids::random_alnum(6));
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  bool made = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(kReserveBytes)) == 0;
  if (!made) {
    // A file system without fallocate gets real blocks.
    std::string zeros(1 << 16, '\0');
    made = true;
    for (std::uint64_t written = 0; made && written < kReserveBytes; written += zeros.size()) {
      made = ::write(fd.get(), zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
    }
  }
  // Synced before the rename, so the final name is given only to blocks already on disk.
  made = made && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!made || ::rename(part.c_str(), reserve.c_str()) != 0) ::unlink(part.c_str());
}

WriteGate::Freeing::Freeing(const WriteGate* gate) : gate_(gate) {
  auto available = free_bytes(gate_->paths_.root());
  // An unknown amount of free space counts as too little. The destructor builds the reserve again
  // if the space allows.
  if (!available || *available < 2 * kReserveBytes) gate_->release_reserve();
}

WriteGate::Freeing::~Freeing() {
  gate_->replenish_reserve();
}

// --- messages ------------------------------------------------------------------------

CoreError describe_disk_error(CoreError error, const fs::path& library_root) {
  int err = 0;
  if (error.kind() == CoreError::Kind::Io) {
    err = error.io().os_errno;
  } else if (error.kind() == CoreError::Kind::Database) {
    const int code = error.database().code;
    // SQLite's own finding that the database file is no longer at its path.
    if (code == SQLITE_READONLY_DBMOVED) return WriteGate::moved_error();
    // The low byte holds the primary code: SQLITE_READONLY_DBMOVED is 1032, which masks to 8,
    // SQLITE_READONLY, so it has to be tested first.
    if ((code & 0xFF) == SQLITE_FULL) err = ENOSPC;
    if ((code & 0xFF) == SQLITE_READONLY) err = EROFS;
  }
  const std::string folder = display_path(library_root);
  if (err == ENOSPC || err == EDQUOT) {
    return IoError{err, fmt::format("the disk that holds the library folder \"{}\" is full; free "
                                    "some space on it and try again",
                                    folder)};
  }
  if (err == EROFS) {
    return IoError{
        err, fmt::format("the disk that holds the library folder \"{}\" is read-only", folder)};
  }
  return error;
}

// --- the handle's side ---------------------------------------------------------------

Status Store::check_writes() const {
  // A damaged database refuses writes as surely as a moved folder does.
  NIBBET_TRY(check());
  // A store without a gate accepts writes here, while write_gate needs one to be set.
  if (!shared_->gate) return {};
  return shared_->gate->check();
}

WriteGate& Store::write_gate() const {
  return *shared_->gate;
}

}  // namespace nibbet
