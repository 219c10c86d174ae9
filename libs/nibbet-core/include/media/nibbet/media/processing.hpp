#pragma once
// The process-wide limit of two heavy media jobs at once (decoding, resizing,
// encoding, SVG rendering). Each process counts its own.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nibbet::processing {

inline constexpr std::uint32_t kMaxHeavyJobs = 2;

extern std::mutex ACTIVE_MUTEX;
extern std::uint32_t ACTIVE;
extern std::condition_variable AVAILABLE;

// One of the two slots; dropping it gives the slot back.
class Permit {
 public:
  Permit(Permit&& other) noexcept : held_(other.held_) { other.held_ = false; }
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

 private:
  friend Permit acquire();
  Permit() : held_(true) {}
  bool held_;
};

// Blocks until a slot is free.
Permit acquire();
// Permits held right now (read under the mutex).
std::uint32_t active();

}  // namespace nibbet::processing
