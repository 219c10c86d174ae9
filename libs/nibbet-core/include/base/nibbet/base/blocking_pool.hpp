#pragma once
// The one thread pool of the tree, for work that blocks: the commands'
// library calls, file work and child processes, and the loopback shell's
// requests. It grows with demand: a job never waits behind a long one (a
// batch, a status check, a preview, a held request) while the pool is below
// its ceiling, and threads that stay idle for a while leave again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace nibbet {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr auto kDefaultIdleTimeout = std::chrono::seconds(10);

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout);
  // Waits for the jobs queued and running (shutdown). The application never
  // destroys the command layer's pool (threads may still work at exit); tests do.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. The job's number names it in failure texts.
  // A job that throws is caught and logged; it answers its own failures.
  // When no thread can be started and none exists, the job runs on the
  // caller's thread rather than never.
  using Job = std::function<void(std::uint64_t job_number)>;
  void submit(Job job);
  // Waits until every job queued or running has ended and every thread has
  // left. Safe to call more than once.
  void shutdown();

  std::size_t threads() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::pair<std::uint64_t, Job>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::uint64_t next_number_ = 1;
  bool stopping_ = false;
};

}  // namespace nibbet
