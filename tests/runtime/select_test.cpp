#include <set>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/fixture.hpp"
#include "runtime/pipe.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"

namespace ostrel::runtime::testing {
namespace {

class SelectTest : public ManualRuntimeTest {};

TEST_F(SelectTest, randomSelectServesBothReadyBranchesInConsecutiveRounds) {
  // A tick and a greet signal that are ready together are both served, in either order.
  Notify tick;
  Notify greet;
  tick.notify_one();
  greet.notify_one();
  auto h = start([](Notify& a, Notify& b) -> Task<std::vector<std::size_t>> {
    std::vector<std::size_t> served;
    for (int round = 0; round < 2; ++round) {
      auto won = co_await select_random(a.notified(), b.notified());
      served.push_back(won.index);
    }
    co_return served;
  }(tick, greet));
  auto served = *result(h);
  EXPECT_EQ((std::set<std::size_t>(served.begin(), served.end())), (std::set<std::size_t>{0, 1}));
}

TEST_F(SelectTest, randomSelectHasNoFavouriteBiasedSelectHasOne) {
  // Two branches that are always ready. The chance that 64 random rounds all pick one side is 2^-63.
  auto rounds = [](bool random) -> Task<std::set<std::size_t>> {
    std::set<std::size_t> winners;
    for (int i = 0; i < 64; ++i) {
      auto ready = []() -> Task<int> { co_return 1; };
      auto won = random ? co_await select_random(ready(), ready()) : co_await select_biased(ready(), ready());
      winners.insert(won.index);
    }
    co_return winners;
  };
  auto r = start(rounds(true));
  auto b = start(rounds(false));
  EXPECT_EQ(*result(r), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(*result(b), (std::set<std::size_t>{0}));
}

// A pipe read that loses to another branch after its bytes arrived keeps them: the bytes arrive
// and the other branch becomes ready in the same instant, the other branch runs first and wins.
TEST_F(SelectTest, aLosingReadKeepsItsBytes) {
  auto [writer, reader] = byte_pipe(64);
  CancellationToken stop;
  std::array<std::uint8_t, 16> buffer{};
  auto waiting = start([](PipeReader& r, CancellationToken t, std::span<std::uint8_t> into) -> Task<std::size_t> {
    auto won = co_await select_random(t.cancelled(), r.read_some(into));
    co_return won.index;
  }(reader, stop, buffer));
  EXPECT_FALSE(waiting.is_finished());
  auto both = start([](PipeWriter& w, CancellationToken t) -> Task<void> {
    t.cancel();  // wakes the token branch first...
    (void)co_await w.write_all(as_bytes("kept"));  // ...then the read, before either runs
  }(writer, stop));
  ASSERT_TRUE(both.is_finished());
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_EQ(*result(waiting), 0u);  // the token won

  auto again = start(reader.read_some(buffer));
  ASSERT_EQ(*result(again), 4u);
  EXPECT_EQ(as_text(ByteView(buffer.data(), 4)), "kept");
}

TEST_F(SelectTest, aLosingReceiveKeepsItsValue) {
  auto [tx, rx] = bounded_channel<int>(4);
  auto h = start([](BoundedReceiver<int>& r, Clock& c) -> Task<std::size_t> {
    auto won = co_await select_biased(sleep(c, 5s), r.recv());
    co_return won.index;
  }(rx, clock));
  auto sender = start([](BoundedSender<int>& s, Clock& c) -> Task<void> {
    co_await sleep(c, 5s);  // set after the select's timer: fires right after it
    (void)s.try_send(42);
  }(tx, clock));
  advance(5s);
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(*result(h), 0u);
  EXPECT_EQ(rx.try_recv(), 42);
}

TEST_F(SelectTest, losersReleaseWhatTheyHoldBeforeSelectReturns) {
  Semaphore pool(1);
  auto holder = pool.try_acquire();
  auto h = start([](Semaphore& s, Clock& c) -> Task<std::size_t> {
    auto won = co_await select_random(sleep(c, 1s), s.acquire());
    co_return won.index;
  }(pool, clock));
  holder.reset();  // hands the permit to the queued acquire...
  advance(1s);     // ...which has not run yet when the timer fires
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(pool.available(), 1u);  // whoever won, the permit is back
}

TEST_F(SelectTest, abortingTheAwaitingTaskStopsEveryBranch) {
  Notify never;
  Semaphore pool(0);
  auto h = start([](Notify& n, Semaphore& s, Clock& c) -> Task<std::size_t> {
    auto won = co_await select_random(n.notified(), s.acquire(), sleep(c, 10s));
    co_return won.index;
  }(never, pool, clock));
  EXPECT_EQ(clock.pending_timers(), 1u);
  h.abort();
  settle();
  ASSERT_TRUE(h.is_finished());
  EXPECT_EQ(result(h).error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(clock.pending_timers(), 0u);
  never.notify_one();
  auto again = start(never.notified());
  EXPECT_TRUE(again.is_finished());  // the wake-up was not swallowed by the cancelled branch
}

TEST_F(SelectTest, theWinnersExceptionPropagates) {
  auto h = start([]() -> Task<int> {
    auto failing = []() -> Task<int> {
      throw std::runtime_error("broken");
      co_return 0;
    };
    auto won = co_await select_biased(failing(), []() -> Task<int> { co_return 1; }());
    co_return won.get<0>();
  }());
  auto r = result(h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().describe(), "task failed: broken");
}

}  // namespace
}  // namespace ostrel::runtime::testing
