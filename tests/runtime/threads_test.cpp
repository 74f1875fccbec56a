// The primitives on a runtime with several executor threads: the races the manual clock cannot
// show (a value that arrives while its receive loses a select on another thread).

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::runtime::testing {
namespace {

constexpr int VALUES = 500;

TEST(ThreadsTest, receivesThatLoseSelectsLoseNoValues) {
  Runtime rt(4, 2);
  auto [tx, rx] = bounded_channel<int>(8);
  Notify noise;
  std::atomic<bool> done{false};
  // One task floods the notifier so that the receive keeps racing a ready branch.
  auto flood = spawn(rt.executor(), [](Notify& n, std::atomic<bool>& stop) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    while (!stop.load()) {
      n.notify_one();
      co_await asio::post(ex, asio::use_awaitable);
    }
  }(noise, done));
  auto producer = spawn(rt.executor(), [](BoundedSender<int> s) -> Task<Status> {
    for (int i = 0; i < VALUES; ++i) {
      auto sent = co_await s.send(i);
      if (!sent) co_return sent;
    }
    co_return Status{};
  }(std::move(tx)));
  auto sum = rt.block_on([](BoundedReceiver<int>& r, Notify& n) -> Task<long> {
    long total = 0;
    int count = 0;
    for (;;) {
      auto won = co_await select_random(r.recv(), n.notified());
      if (won.index == 1) continue;
      auto v = std::move(won.get<0>());
      if (!v) break;
      total += *v;
      ++count;
    }
    co_return count == VALUES ? total : -1;
  }(rx, noise));
  done.store(true);
  EXPECT_EQ(*sum, static_cast<long>(VALUES) * (VALUES - 1) / 2);
  EXPECT_TRUE(rt.block_on(producer.join()).has_value());
  EXPECT_TRUE(rt.block_on(flood.join()).has_value());
}

TEST(ThreadsTest, permitsSurviveContendedAcquiresAndAborts) {
  Runtime rt(4, 2);
  auto pool = std::make_shared<Semaphore>(3);
  TaskSet<void> set;
  for (int i = 0; i < 200; ++i) {
    set.spawn(rt.executor(), [](std::shared_ptr<Semaphore> s) -> Task<void> {
      auto permit = co_await s->acquire();
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }(pool));
    if (i % 3 == 0) set.abort_all();
  }
  auto drained = rt.block_on([](TaskSet<void>& s) -> Task<int> {
    int n = 0;
    while (co_await s.next()) ++n;
    co_return n;
  }(set));
  EXPECT_EQ(*drained, 200);
  EXPECT_EQ(pool->available(), 3u);
}

TEST(ThreadsTest, abortFromAnotherThreadEndsATimedWait) {
  Runtime rt(2, 1);
  auto h = spawn(rt.executor(), sleep(real_clock(), std::chrono::hours(1)));
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

// Regression: a task spawned on its parent's own executor got a strand nested in the parent's,
// so every child of a task ran one at a time with it. Each child here blocks its thread until
// both have started: they can only finish if they run at once.
TEST(ThreadsTest, tasksSpawnedFromATaskRunAtTheSameTime) {
  Runtime rt(4, 1);
  std::atomic<int> started{0};
  auto both = rt.block_on([](std::atomic<int>& started) -> Task<bool> {
    auto own = co_await asio::this_coro::executor;
    auto child = [](std::atomic<int>& started) -> Task<bool> {
      // A spawn may begin the child inline; it yields first so that its parent spawns the other.
      auto mine = co_await asio::this_coro::executor;
      co_await asio::post(mine, asio::use_awaitable);
      started.fetch_add(1);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (started.load() < 2) {
        if (std::chrono::steady_clock::now() > limit) co_return false;
      }
      co_return true;
    };
    auto first = spawn(own, child(started));
    auto second = spawn(own, child(started));
    auto a = co_await first.join();
    auto b = co_await second.join();
    co_return a.value_or(false) && b.value_or(false);
  }(started));
  ASSERT_TRUE(both);
  EXPECT_TRUE(*both);
}

}  // namespace
}  // namespace ostrel::runtime::testing
