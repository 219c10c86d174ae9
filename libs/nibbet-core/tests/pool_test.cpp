// The blocking pool grows with demand, survives a failing job and drains.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "nibbet/base/blocking_pool.hpp"

namespace nibbet {
namespace {

// One mutex guards the three plain fields, and one condition variable serves both directions: jobs
// report arrived and ran to the test, and the test reports open to the jobs. Waiters with
// different predicates share cv, so each change is followed by notify_all; notify_one could wake
// only a waiter whose condition is still false.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  bool ran = false;
};

TEST(BlockingPool, LongJobsDoNotStarveALaterOne) {
  // Declared outside the inner block so that it outlives the pool, whose jobs hold references to
  // it.
  Gate gate;
  {
    BlockingPool pool;
    // More long jobs than any machine has cores, each holding its thread.
    constexpr int kLong = 24;
    for (int i = 0; i < kLong; ++i) {
      pool.submit([&](std::uint64_t) {
        std::unique_lock lock(gate.mutex);
        ++gate.arrived;
        gate.cv.notify_all();
        // Waiting releases the mutex, so all 24 long jobs can be parked here at once and the short
        // job can still take the lock.
        gate.cv.wait(lock, [&] { return gate.open; });
      });
    }
    // The short job runs while every long one still waits.
    pool.submit([&](std::uint64_t) {
      std::lock_guard lock(gate.mutex);
      gate.ran = true;
      gate.cv.notify_all();
    });
    {
      std::unique_lock lock(gate.mutex);
      ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.ran; }));
      EXPECT_FALSE(gate.open);
      gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.arrived == kLong; });
      EXPECT_EQ(gate.arrived, kLong);
      gate.open = true;
      gate.cv.notify_all();
    }
    EXPECT_GE(pool.threads(), 1u);
  }  // the destructor waits for every job
}

TEST(BlockingPool, AFailingJobLeavesThePoolWorking) {
  std::atomic<int> done{0};
  // Written by the jobs without a lock and read only after the inner block, when the pool has been
  // destroyed and no job can still be running.
  std::uint64_t numbers[2] = {0, 0};
  {
    BlockingPool pool(1);
    pool.submit([&](std::uint64_t n) {
      numbers[0] = n;
      throw std::runtime_error("boom");
    });
    pool.submit([&](std::uint64_t n) {
      numbers[1] = n;
      ++done;
    });
  }
  EXPECT_EQ(done.load(), 1);
  EXPECT_NE(numbers[0], numbers[1]);
}

TEST(BlockingPool, IdleThreadsLeave) {
  BlockingPool pool(4, std::chrono::milliseconds(1));
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  pool.submit([&](std::uint64_t) {
    std::lock_guard lock(m);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ran; }));
  lock.unlock();
  // At least 30 seconds of polling in steps of 1 ms, left as soon as the count reaches zero.
  for (int i = 0; i < 30000 && pool.threads() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace nibbet
