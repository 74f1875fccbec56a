// The threads behind the blocking pool: every job runs once, however the posts and the workers'
// sleeps interleave, and a stopped pool runs nothing more but still releases what its jobs hold.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
