// The threads behind the blocking pool: every job runs once, however the posts and the workers'
// sleeps interleave; a job posted ahead runs before those already queued; a job on a thread of its
// own needs no free worker; and a stopped pool runs nothing more but still releases what its jobs
// hold.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "runtime/detail/worker_pool.hpp"

namespace ostrel::runtime::detail {
namespace {

TEST(WorkerPoolTest, runsEveryJobOnceFromManyPosters) {
  constexpr int POSTERS = 4;
  constexpr int JOBS = 5'000;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < POSTERS; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < JOBS; ++i) {
          pool.post([&ran] { ran.fetch_add(1); });
          // Every so often the workers run dry and sleep, so the next post must wake one.
          if (i % 500 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& poster : posters) poster.join();
    while (ran.load() < POSTERS * JOBS) std::this_thread::yield();
  }
  EXPECT_EQ(ran.load(), POSTERS * JOBS);
}

TEST(WorkerPoolTest, aJobPostedAheadRunsBeforeTheQueuedOnes) {
  std::binary_semaphore started{0}, gate{0};
  std::counting_semaphore<3> noted{0};
  std::mutex mutex;
  std::vector<char> order;
  auto note = [&](char name) {
    {
      std::lock_guard lock(mutex);
      order.push_back(name);
    }
    noted.release();
  };
  {
    WorkerPool pool(1);
    // The only worker is held, so the next posts queue up behind it.
    pool.post([&] {
      started.release();
      gate.acquire();
    });
    started.acquire();
    pool.post([&] { note('a'); });
    pool.post([&] { note('b'); });
    pool.post([&] { note('c'); }, true);
    gate.release();
    for (int i = 0; i < 3; ++i) noted.acquire();
  }
  EXPECT_EQ(order, (std::vector<char>{'c', 'a', 'b'}));
}

// The only worker waits on a job of its own thread, which must therefore run beside it; the
// following ones reuse nothing that has to be free, and join waits for the last.
TEST(WorkerPoolTest, aJobOnItsOwnThreadNeedsNoFreeWorker) {
  std::binary_semaphore freed{0}, gate{0};
  std::atomic<int> ran{0};
  WorkerPool pool(1);
  pool.post([&] { freed.acquire(); });
  pool.post_on_own_thread([&] {
    ran.fetch_add(1);
    freed.release();
  });
  for (int i = 0; i < 20; ++i) pool.post_on_own_thread([&] { ran.fetch_add(1); });
  pool.post_on_own_thread([&] {
    gate.acquire();
    ran.fetch_add(1);
  });
  std::thread joiner([&] { pool.join(); });
  gate.release();
  joiner.join();
  EXPECT_EQ(ran.load(), 22);

  auto held = std::make_shared<int>(0);
  pool.post_on_own_thread([held] {});
  EXPECT_EQ(held.use_count(), 1) << "after stop the job is destroyed unrun";
}

TEST(WorkerPoolTest, runsNothingAfterStopAndReleasesWhatTheJobsHeld) {
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  WorkerPool pool(2);
  pool.stop();
  pool.post([held, &ran] { ran = true; });
  EXPECT_EQ(held.use_count(), 2) << "queued, not run";
  pool.join();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(held.use_count(), 1) << "join destroys the job that never ran";
  pool.join();  // again: nothing happens
}

}  // namespace
}  // namespace ostrel::runtime::detail
