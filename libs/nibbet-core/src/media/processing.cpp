/*
 * Caps how many heavy jobs run at once: acquire blocks until fewer than kMaxHeavyJobs permits are
 * out, and destroying a held permit wakes one waiter.
 */
#include "nibbet/media/processing.hpp"

namespace nibbet::processing {

std::mutex ACTIVE_MUTEX;
std::uint32_t ACTIVE = 0;
std::condition_variable AVAILABLE;

Permit::~Permit() {
  if (!held_) return;
  {
    std::lock_guard lock(ACTIVE_MUTEX);
    --ACTIVE;
  }
  AVAILABLE.notify_one();
}

Permit acquire() {
  std::unique_lock lock(ACTIVE_MUTEX);
  AVAILABLE.wait(lock, [] { return ACTIVE < kMaxHeavyJobs; });
  ++ACTIVE;
  return Permit();
}

std::uint32_t active() {
  std::lock_guard lock(ACTIVE_MUTEX);
  return ACTIVE;
}

}  // namespace nibbet::processing
