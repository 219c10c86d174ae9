#include "nibbet/base/blocking_pool.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "nibbet/base/logging.hpp"

namespace nibbet {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

namespace {
void run_job(std::uint64_t number, BlockingPool::Job& job) {
  // A job answers its own failures; this only keeps a thread from dying.
  try {
    job(number);
  } catch (const std::exception& e) {
    logging::error("blocking job failed", {{"job", std::to_string(number)}, {"error", e.what()}});
  } catch (...) {
    logging::error("blocking job failed", {{"job", std::to_string(number)}});
  }
}
}  // namespace

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  std::uint64_t number = next_number_++;
  queue_.emplace_back(number, std::move(job));
  // One idle thread per queued job; otherwise a new thread, up to the ceiling.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& e) {
    --threads_;
    logging::warn("blocking pool could not start a thread", {{"error", e.what()}});
    if (threads_ > 0) {
      wake_.notify_one();
      return;
    }
    auto [n, queued] = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    run_job(n, queued);
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool has_job =
        wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!has_job || queue_.empty()) break;  // idle too long, or stopping with nothing queued
    auto [number, job] = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_job(number, job);
    job = nullptr;  // what the job captured goes before the lock is taken again
    lock.lock();
  }
  if (--threads_ == 0) drained_.notify_all();
}

}  // namespace nibbet
