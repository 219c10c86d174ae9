#pragma once
// NibbetState: what every command and background thread of nibbet-desktop
// shares. Built once at start-up and never destroyed: threads that still work
// when the process exits keep using it until the very end.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "nibbet/base/errors.hpp"
#include "nibbet/core.hpp"
#include "nibbet/desktop/shell_services.hpp"

namespace nibbet::desktop {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// A value behind a mutex that, like a poisoning lock, refuses further use
// once a holder failed (threw) while holding it.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(value) under the lock; false when the lock is poisoned (fn not run).
  template <class F>
  bool with(F&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  void poison_for_test() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

using JobSet = Guarded<std::set<std::string>>;
using PrioritySlot = Guarded<std::optional<std::string>>;

struct NibbetState {
  NibbetCore core;
  std::shared_ptr<JobSet> cancelled_import_jobs = std::make_shared<JobSet>();
  std::shared_ptr<std::atomic<bool>> palette_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PrioritySlot> palette_priority_nibbet = std::make_shared<PrioritySlot>();
  std::shared_ptr<PrioritySlot> palette_priority_frame = std::make_shared<PrioritySlot>();
  std::atomic<bool> palette_indexing_started{false};
  // The shell showing the page; set once at start-up, before the first command.
  std::shared_ptr<ShellServices> shell = std::make_shared<NullShellServices>();

  explicit NibbetState(NibbetCore c) : core(std::move(c)) {}

  // Opens the library (NIBBET_APP_DATA_DIR or the default folder) and logs
  // INFO "initialized Nibbet core" with the time it took.
  static Result<std::unique_ptr<NibbetState>> create();
  // The same on a library folder given by the caller.
  static Result<std::unique_ptr<NibbetState>> create_at(const std::filesystem::path& root);
};

}  // namespace nibbet::desktop
