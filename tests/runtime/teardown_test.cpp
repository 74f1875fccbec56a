// A runtime destroyed right after block_on returns, while the thread that woke the awaiting task
// (a blocking-pool thread, another thread's loop) may still be on its way out of the wake-up.

#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/thread_loop.hpp"

namespace ostrel::runtime::testing {
namespace {

constexpr int ROUNDS = 300;

Task<int> add_in_background(int a, int b) {
  auto r = co_await spawn_blocking([a, b] { return a + b; });
  co_return r ? *r : -1;
}

Task<int> add_on_loop(MainLoop& loop, int a, int b) {
  auto r = co_await post_to(loop, [a, b] { return a + b; });
  co_return r ? *r : -1;
}

TEST(TeardownTest, runtimeDestroyedRightAfterABlockingJobAnswered) {
  for (int i = 0; i < ROUNDS; ++i) {
    Runtime rt(2, 2);
    ASSERT_EQ(rt.block_on(add_in_background(i, 1)), i + 1);
  }
  for (int i = 0; i < ROUNDS; ++i) {
    auto rt = Runtime::single_threaded(1);
    ASSERT_EQ(rt.block_on(add_in_background(i, 2)), i + 2);
  }
}

TEST(TeardownTest, runtimeDestroyedRightAfterTheLoopAnswered) {
  ThreadLoop loop;  // outlives every runtime that posts to it
  for (int i = 0; i < ROUNDS; ++i) {
    Runtime rt(2, 1);
    ASSERT_EQ(rt.block_on(add_on_loop(loop, i, 3)), i + 3);
  }
}

// A blocking job runs to its end even when the task awaiting it is dropped, so a runtime can be
// destroyed while one still runs; the job's closure, destroyed as it finishes, holds a strand.
TEST(TeardownTest, runtimeDestroyedWhileABlockingJobStillHoldsAStrand) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(1, 1);
    // The job runs on until the teardown has destroyed the task that awaits it (a long guard
    // aside), so the runtime goes while the job still holds its strand.
    auto job = [strand = asio::make_strand(rt.executor()), running, dropped] {
      *running = true;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!*dropped && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    };
    std::shared_ptr<void> on_drop(nullptr, [dropped](void*) { *dropped = true; });
    auto awaits = [](auto job, std::shared_ptr<void>) -> Task<void> { (void)co_await spawn_blocking(std::move(job)); };
    spawn_detached(rt.executor(), awaits(std::move(job), std::move(on_drop)));
    while (!*running) std::this_thread::yield();
    EXPECT_FALSE(*dropped);
  }
  EXPECT_TRUE(*dropped);
}

// A task destroyed by the runtime's teardown, while it waits, hands what it owns to the blocking
// pool as it goes; it is let go of all the same, and nothing leaks.
TEST(TeardownTest, whatATaskReleasesOnThePoolAsTheRuntimeGoesIsStillLetGoOf) {
  struct Counted {
    std::atomic<int>* destroyed;
    ~Counted() { ++*destroyed; }
  };
  struct ReleasedOnPool {
    Executor executor;
    std::shared_ptr<Counted> value;
    ~ReleasedOnPool() { release_on_pool(executor, std::move(value)); }
  };
  std::atomic<int> destroyed = 0;
  std::atomic<bool> waiting = false;
  {
    Runtime rt(1, 1);
    auto never = std::make_shared<Notify>();
    auto waits = [](Executor executor, std::atomic<int>* destroyed, std::atomic<bool>* waiting,
                    std::shared_ptr<Notify> never) -> Task<void> {
      ReleasedOnPool held{executor, std::make_shared<Counted>(destroyed)};
      *waiting = true;
      co_await never->notified();
    };
    spawn_detached(rt.executor(), waits(rt.executor(), &destroyed, &waiting, never));
    while (!waiting) std::this_thread::yield();
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace ostrel::runtime::testing
