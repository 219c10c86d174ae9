#pragma once
// A checkpointer of a bulk operation's own (see checkpointer.cpp).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "nibbet/store/db.hpp"

namespace nibbet {
class Store;
}

namespace nibbet::trash {

// Copies the WAL of a bulk operation into the database file on a thread and
// a connection of its own while the operation's steps go on: the copies and
// their syncs cost more than the steps themselves on a busy disk, and with
// nothing of the operation held they keep nobody waiting. While it runs,
// the checkpoints that other writers' commits would start find it at work
// and return at once, instead of copying the operation's WAL on their time.
class Checkpointer {
 public:
  // The WAL's length, in frames, from which a bulk operation has it copied
  // beside its steps: a few steps' worth.
  static constexpr int kAskFrames = 4000;
  // The longest the WAL may grow (256 MiB of pages): there the operation
  // waits for the copy to catch up, so that the next commit starts the WAL
  // anew. That commit syncs the WAL's new header under the write lock,
  // which on a busy disk is the longest any writer waits, so it comes
  // seldom.
  static constexpr int kMostFrames = 65536;

  explicit Checkpointer(const Store& core);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // After a commit that left the WAL `frames` long, with nothing held: asks
  // for a pass, or waits for one past kMostFrames.
  void after_commit(int frames);
  // Asks for a pass unless one is asked for already; returns at once.
  void ask();
  // Waits for a pass that starts after this call, so that every frame
  // committed before it is copied.
  void finish();

 private:
  void run();
  void pass();

  const Store& core_;
  std::optional<db::Connection> conn_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t asked_ = 0, taken_ = 0, done_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace nibbet::trash
