/*
 * Runs queued jobs on threads started on demand, which then stay until shutdown.
 */
#include "growing_pool.hpp"

#include <exception>
#include <utility>

#include "nibbet/base/logging.hpp"

namespace nibbet::shell::detail {

void GrowingPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(fn));
  // Compares waiting jobs with waiting threads: two jobs and one idle thread start another, unless
  // the ceiling is reached.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      // The threads already there take the job in time.
      if (threads_.empty()) logging::error("loopback shell could not start a thread");
    }
  }
  wake_.notify_one();
}

void GrowingPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which workers need in order to exit; no enqueue may run alongside,
  // as it could change the list.
  for (auto& t : threads_) t.join();
}

void GrowingPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Reached with no jobs only when stopping, so queued jobs are still run before a thread
      // exits.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // An exception leaving a thread's function would end the process, so it is logged here and the
    // worker carries on.
    try {
      job();
    } catch (const std::exception& e) {
      logging::error("loopback shell connection failed", {{"error", e.what()}});
    } catch (...) {
      logging::error("loopback shell connection failed");
    }
  }
}

}  // namespace nibbet::shell::detail
