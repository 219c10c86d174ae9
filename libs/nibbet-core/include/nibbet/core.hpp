#pragma once
// NibbetCore: the handle through which both executables use the library. It
// is cheap to copy: copies share the one database connection of the process,
// which sits behind one mutex taken once per operation.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nibbet/app_paths.hpp"
#include "nibbet/db.hpp"
#include "nibbet/errors.hpp"
#include "nibbet/models.hpp"

namespace nibbet {

namespace detail {
struct SharedConnection {
  std::mutex mutex;
  db::Connection conn;
  bool poisoned = false;
};
}  // namespace detail

// Exclusive use of the connection until destroyed. Like a poisoning lock, a
// guard that unwinds through an exception marks the connection unusable, so
// no later caller works on a half-done transaction.
class ConnGuard {
 public:
  ConnGuard(ConnGuard&&) = default;
  ConnGuard& operator=(ConnGuard&&) = delete;
  ~ConnGuard();

  db::Connection& operator*() const { return shared_->conn; }
  db::Connection* operator->() const { return &shared_->conn; }

 private:
  friend class NibbetCore;
  ConnGuard(detail::SharedConnection* shared, std::unique_lock<std::mutex> lock);

  detail::SharedConnection* shared_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// SQLite open flags: read-write, create, URI file names, no SQLite mutex.
inline constexpr int kOpenFlags = 0x8046;

class NibbetCore {
 public:
  // Finds the library folder (AppPaths::discover) and opens it.
  static Result<NibbetCore> open();
  // Opens the library below folders that exist: database, pragmas,
  // migrations, then the default frame.
  static Result<NibbetCore> from_paths(AppPaths paths);

  const AppPaths& paths() const { return paths_; }

  // Locks the connection; fails only when a holder failed while holding it.
  Result<ConnGuard> conn() const;
  Result<std::uint64_t> library_revision() const;

  // --- frame tree ---
  Result<std::vector<Frame>> list_frames() const;
  Result<std::vector<Frame>> list_child_frames(const std::optional<std::string>& parent_id) const;
  Result<Frame> get_frame(const std::string& frame_id) const;
  Result<Frame> create_frame(const std::optional<std::string>& parent_id, std::string_view name) const;
  Result<Frame> rename_frame(const std::string& frame_id, std::string_view name) const;
  Result<Frame> move_frame(const std::string& frame_id, const std::optional<std::string>& new_parent_id,
                           std::uint64_t position) const;
  Result<Frame> ensure_default_frame() const;
  Result<std::string> default_frame_id() const;
  Status ensure_frame_is_not_default(const std::string& frame_id) const;

 private:
  NibbetCore(AppPaths paths, std::shared_ptr<detail::SharedConnection> shared)
      : paths_(std::move(paths)), shared_(std::move(shared)) {}

  AppPaths paths_;
  std::shared_ptr<detail::SharedConnection> shared_;
};

namespace frames {

// Ids of the active frames under `parent_id` (top level when absent), in
// sibling order, without `exclude`.
Result<std::vector<std::string>> sibling_ids(db::Connection& conn,
                                             const std::optional<std::string>& parent_id,
                                             const std::optional<std::string>& exclude);
// Numbers the listed frames 0.. in list order and stamps them with `now`.
Status rewrite_sibling_order(db::Connection& conn, const std::vector<std::string>& ids,
                             const std::string& now);
Result<std::int64_t> next_sibling_sort_order(db::Connection& conn,
                                             const std::optional<std::string>& parent_id);

}  // namespace frames

}  // namespace nibbet
