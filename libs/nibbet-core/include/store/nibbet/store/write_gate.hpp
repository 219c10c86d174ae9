#pragma once
// The one place that decides whether this process may still write to its
// library. Every write operation asks it first (Store::check_writes), and
// a commit hook on the connection asks it again for every transaction, so a
// write that slipped past the first question still commits nothing.
//
// Conditions, each closing the gate for the rest of the process:
// - the library folder, its database file or one of its media folders is no
//   longer the one opened (moved, removed, replaced while running): rows
//   written now would land in a database whose files live elsewhere;
// - any reason a caller hands to `close` (for example a damaged library).
// A new condition is either a `close` call where it is found, or one more
// check in `WriteGate::check`.
//
// The gate also keeps the space reserve: a file in the library folder whose
// blocks are given back so that a write that frees space (emptying the
// trash, deleting for good) can commit on a full disk.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/app_paths.hpp"

namespace nibbet {
namespace db {
class Connection;
}

class WriteGate {
 public:
  // The size of the space reserve.
  static constexpr std::uint64_t kReserveBytes = 16ull << 20;
  static constexpr std::string_view kReserveName = "nibbet.reserve";

  explicit WriteGate(AppPaths paths) : paths_(std::move(paths)) {}

  // Takes the identity of the opened library (device and inode of its
  // folder, database file and media folders) and installs the commit hook.
  // Called once by the opening, after the folders and database are in place.
  Status arm(db::Connection& conn);

  // Nothing while writes may go on; otherwise the refusal, the same one from
  // the first refusal on.
  Status check() const;
  // Closes the gate for good; the first reason given stays.
  void close(CoreError reason) const;
  bool closed() const;

  // The message of a moved or removed library.
  static CoreError moved_error();

  // While alive, the space reserve is given up when the disk is short of
  // space, so that a freeing write can commit; at the end it is made again
  // when there is room for it. Both processes may do this at once.
  class Freeing {
   public:
    explicit Freeing(const WriteGate* gate);
    Freeing(const Freeing&) = delete;
    Freeing& operator=(const Freeing&) = delete;
    ~Freeing();

   private:
    const WriteGate* gate_;
  };
  [[nodiscard]] Freeing freeing() const { return Freeing(this); }

  // Makes the reserve when it is missing and the disk has room for it twice
  // over; never fails (a disk without room simply has no reserve yet).
  void replenish_reserve() const;
  // Gives the reserve's space back now.
  void release_reserve() const;

 private:
  struct Identity {
    std::filesystem::path path;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::optional<CoreError> identity_lost() const;

  AppPaths paths_;
  std::vector<Identity> identities_;
  mutable std::mutex mutex_;
  mutable std::optional<CoreError> refusal_;
};

// An I/O or database failure of a library write as a person should read it:
// a full or read-only disk named by the library folder, never by internal
// staging paths. Other errors come back unchanged.
CoreError describe_disk_error(CoreError error, const std::filesystem::path& library_root);

}  // namespace nibbet
