#include <string>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/fixture.hpp"

namespace ostrel::runtime::testing {
namespace {

class TimeTest : public ManualRuntimeTest {};

TEST_F(TimeTest, sleepEndsExactlyAtItsDeadline) {
  auto h = start([](Clock& c) -> Task<Clock::time_point> {
    co_await sleep(c, 12s);
    co_return c.now();
  }(clock));
  const auto begun = clock.now();
  advance(11999ms);
  EXPECT_FALSE(h.is_finished());
  advance(1ms);
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(*result(h), begun + 12s);
}

TEST_F(TimeTest, timeoutFailsWithTheDeadlineText) {
  auto slow = start(timeout(clock, 36s, [](Clock& c) -> Task<int> {
    co_await sleep(c, 40s);
    co_return 1;
  }(clock)));
  auto quick = start(timeout(clock, 36s, [](Clock& c) -> Task<Result<int>> {
    co_await sleep(c, 31s);
    co_return 7;
  }(clock)));
  advance(36s);
  auto late = result(slow);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "deadline has elapsed");
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(*result(quick), 7);
  // The losing sleep of the slow op was cancelled and removed.
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// Ticks of a 9 s interval. Each row: how far the clock moves before the next look, and the
// ticks (in seconds after the start) seen by then.
TEST_F(TimeTest, intervalTicksAtOnceThenOnItsGridAndSkipsMissedTicks) {
  std::vector<long> seen;
  bool stalled = false;
  auto h = start([](Clock& c, std::vector<long>& out, bool& stall) -> Task<void> {
    Interval ticker(c, 9s);
    const auto t0 = c.now();
    for (int i = 0; i < 5; ++i) {
      auto at = co_await ticker.tick();
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - t0).count());
      if (i == 1) {
        // The task is busy for a minute (the process was suspended): 60 s pass without a look.
        stall = true;
        co_await sleep(c, 60s);
      }
    }
  }(clock, seen, stalled));
  EXPECT_EQ(seen, (std::vector<long>{0}));  // first tick: at once
  advance(9s);
  EXPECT_EQ(seen, (std::vector<long>{0, 9}));
  advance(60s);  // now 69 s: the stall ends; the tick due at 18 s comes once, at once
  EXPECT_EQ(seen, (std::vector<long>{0, 9, 18}));
  advance(2s);  // 71 s: nothing; the next grid point after 69 s is 72 s
  EXPECT_EQ(seen.size(), 3u);
  advance(1s);  // 72 s
  EXPECT_EQ(seen, (std::vector<long>{0, 9, 18, 72}));
  advance(9s);  // 81 s
  EXPECT_EQ(seen, (std::vector<long>{0, 9, 18, 72, 81}));
  EXPECT_TRUE(stalled);
  EXPECT_TRUE(h.is_finished());
}

TEST_F(TimeTest, sleepOrShutdownEndsEarlyOnCancel) {
  CancellationToken closing;
  auto paused = start(sleep_or_shutdown(clock, closing, 12s));
  advance(12s);
  EXPECT_TRUE(*result(paused));

  auto cut = start(sleep_or_shutdown(clock, closing, 30s));
  advance(5s);
  closing.cancel();
  settle();
  ASSERT_TRUE(cut.is_finished());
  EXPECT_FALSE(*result(cut));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// The callback timers of the QUIC layer on a manual clock: a re-arming replaces the earlier
// deadline, cancel drops it, a passed deadline fires at once, and callbacks run on the executor
// in deadline order among the sleeps.
TEST_F(TimeTest, callbackTimersFireOnTheExecutorAtTheirLatestArming) {
  std::vector<std::string> fired;
  auto first = clock.make_timer(runtime.executor());
  auto second = clock.make_timer(runtime.executor());
  auto sleeper = start([](Clock& c, std::vector<std::string>& out) -> Task<void> {
    co_await sleep(c, 5s);
    out.push_back("sleep");
  }(clock, fired));

  first->arm(clock.now() + 9s, [&] { fired.push_back("first at 9 s"); });
  first->arm(clock.now() + 3s, [&] { fired.push_back("first at 3 s"); });  // replaces the 9 s arming
  second->arm(clock.now() + 7s, [&] { fired.push_back("second"); });
  EXPECT_EQ(clock.pending_timers(), 3u);
  advance(3s);
  EXPECT_EQ(fired, (std::vector<std::string>{"first at 3 s"}));
  second->cancel();
  advance(10s);
  EXPECT_EQ(fired, (std::vector<std::string>{"first at 3 s", "sleep"}));
  EXPECT_TRUE(sleeper.is_finished());

  first->arm(clock.now() - 1s, [&] { fired.push_back("passed"); });
  EXPECT_EQ(clock.pending_timers(), 0u);
  settle();
  EXPECT_EQ(fired.back(), "passed");

  second->arm(clock.now() + 1s, [&] { fired.push_back("destroyed"); });
  second.reset();  // destroying a timer cancels it
  advance(2s);
  EXPECT_EQ(fired.back(), "passed");
}

// A test thread waits for tasks on another thread to arm and drop their timers; a condition that
// never holds gives up at the guard.
TEST(ManualClockWaitTest, waitsForTimersSetAndDroppedOnAnotherThread) {
  ManualClock clock;
  Runtime threaded(1, 1);
  const auto due = clock.now() + 5s;
  auto sleeper = spawn(threaded.executor(), [](Clock& c, Clock::time_point until) -> Task<void> {
    co_await c.sleep_until(until);
  }(clock, due));
  ASSERT_TRUE(clock.wait_for_timers([&] { return clock.next_deadline() == due; }));
  sleeper.abort();
  ASSERT_TRUE(clock.wait_for_timers([&] { return clock.pending_timers() == 0; }));
  EXPECT_FALSE(clock.wait_for_timers([] { return false; }, 0s));
}

}  // namespace
}  // namespace ostrel::runtime::testing
