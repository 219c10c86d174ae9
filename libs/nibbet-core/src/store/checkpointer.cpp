// The checkpointer of a bulk operation.

#include "checkpointer.hpp"

#include <sqlite3.h>

#include <system_error>

#include "nibbet/base/logging.hpp"
#include "nibbet/store/store.hpp"

namespace nibbet::trash {

Checkpointer::Checkpointer(const Store& core) : core_(core) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // Without the thread, each pass runs on the caller's.
    logging::warn("bulk checkpoints run between the steps", {{"error", std::string(e.what())}});
  }
}

Checkpointer::~Checkpointer() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Checkpointer::after_commit(int frames) {
  if (frames >= kMostFrames) {
    finish();
  } else if (frames >= kAskFrames) {
    ask();
  }
}

void Checkpointer::ask() {
  if (!thread_.joinable()) return pass();
  {
    std::lock_guard lock(mutex_);
    if (asked_ > taken_) return;
    ++asked_;
  }
  changed_.notify_all();
}

void Checkpointer::finish() {
  if (!thread_.joinable()) return pass();
  std::unique_lock lock(mutex_);
  const std::uint64_t wanted = ++asked_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return done_ >= wanted; });
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || asked_ > taken_; });
    if (stop_) return;
    taken_ = asked_;
    lock.unlock();
    pass();
    lock.lock();
    done_ = taken_;
    changed_.notify_all();
  }
}

// Best effort: what is not copied here the next checkpoint copies. Not once
// the library was moved or found damaged, and never onto a file that is not
// there.
void Checkpointer::pass() {
  try {
    if (!core_.check_writes()) return;
    if (!conn_) {
      auto opened =
          db::Connection::open(core_.paths().database(), kOpenFlags & ~SQLITE_OPEN_CREATE);
      if (!opened || !opened->set_checkpoint_on_close(false)) return;
      conn_ = std::move(*opened);
    }
    if (auto done = conn_->checkpoint(); !done) {
      logging::warn("a checkpoint beside the steps of a bulk operation failed",
                    {{"error", done.error().message()}});
    }
  } catch (...) {
    // Nothing escapes the thread; the operation's data is committed.
  }
}

}  // namespace nibbet::trash
