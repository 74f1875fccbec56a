/*
 * Checks the primitives that tasks use to wait for each other: notifiers, cancellation tokens,
 * semaphores, an async mutex and a set-once cell. Tasks are parked through the fixture, then
 * signalled or aborted, and settle() lets them react before the state is checked. Much of it is
 * about what must not get lost: a stored wake-up, a signal sent before the wait, or a permit held
 * by an aborted task.
 */
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/fixture.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"

namespace ostrel::runtime::testing {
namespace {

class SyncTest : public ManualRuntimeTest {};

// Counts the wake-ups a task sees until it is stopped.
Task<void> count_wakeups(Notify& n, int& count) {
  for (;;) {
    co_await n.notified();
    ++count;
  }
}

TEST_F(SyncTest, notifyStoresOneWakeUpWhileNobodyWaits) {
  Notify greet;
  greet.notify_one();
  greet.notify_one();
  greet.notify_one();
  int count = 0;
  auto h = start(count_wakeups(greet, count));
  EXPECT_EQ(count, 1);  // three signals while nobody waited: one wake-up
  greet.notify_one();
  settle();
  EXPECT_EQ(count, 2);
  // The loop has no end of its own, so the task is aborted and settled while greet and count,
  // which it refers to, are still alive.
  h.abort();
  settle();
  EXPECT_TRUE(h.is_finished());
}

TEST_F(SyncTest, notifiedThatLosesASelectKeepsTheStoredWakeUp) {
  Notify greet;
  greet.notify_one();
  // The first branch is ready too and, listed first, wins: the notifier is left untouched.
  auto h = start(select_biased(sleep(clock, 0s), greet.notified()));
  ASSERT_EQ(result(h)->index, 0u);
  // Finishes at once only because the signal from before the select is still stored.
  auto again = start(greet.notified());
  EXPECT_TRUE(again.is_finished());
}

TEST_F(SyncTest, broadcastWakesEveryWaiterAndCatchesASignalBeforeTheWait) {
  Broadcast links;
  // The count is read before waiting and handed to notified(), which waits only while no newer
  // signal has come. That closes the gap between looking at some state and starting to wait.
  const std::uint64_t seen = links.count();
  auto first = start(links.notified(seen));
  auto second = start(links.notified(seen));
  EXPECT_FALSE(first.is_finished());
  links.notify_all();
  settle();
  EXPECT_TRUE(first.is_finished());
  EXPECT_TRUE(second.is_finished());

  // A signal between reading the count and waiting is not lost; a wait on the newest count is.
  const std::uint64_t before = links.count();
  links.notify_all();
  EXPECT_TRUE(start(links.notified(before)).is_finished());
  auto later = start(links.notified(links.count()));
  EXPECT_FALSE(later.is_finished());
  later.abort();
  settle();
  EXPECT_TRUE(later.is_finished());
}

TEST_F(SyncTest, childTokensFollowTheirParentButNotTheReverse) {
  CancellationToken job;
  auto notification = job.child();
  auto grandchild = notification.child();
  auto waiting = start(grandchild.cancelled());
  EXPECT_FALSE(waiting.is_finished());

  auto other = job.child();
  // Neither the parent nor the sibling made from it may follow.
  other.cancel();  // a child alone
  EXPECT_FALSE(job.is_cancelled());
  EXPECT_FALSE(notification.is_cancelled());

  job.cancel();
  job.cancel();  // idempotent
  settle();
  EXPECT_TRUE(notification.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_TRUE(job.child().is_cancelled());  // made after the cancel
}

TEST_F(SyncTest, cancelOnExitCancelsOnEveryPath) {
  CancellationToken token;
  { CancelOnExit guard(token.child()); }
  // If the guard above had cancelled token and not just its child, this new child would start out
  // cancelled and the check on the disarmed guard would fail.
  auto kept = token.child();
  {
    CancelOnExit guard(kept);
    guard.disarm();
  }
  EXPECT_FALSE(kept.is_cancelled());
  { CancelOnExit guard(kept); }
  EXPECT_TRUE(kept.is_cancelled());
}

// The permit lives in the coroutine's frame, so aborting the task while it is parked on never
// destroys the frame and gives the permit back.
Task<void> hold_permit(Semaphore& pool, Notify& never) {
  Permit permit = co_await pool.acquire();
  co_await never.notified();
}

TEST_F(SyncTest, permitsComeBackWhenTasksAreAborted) {
  Semaphore pool(2);
  Notify never;
  auto a = start(hold_permit(pool, never));
  auto b = start(hold_permit(pool, never));
  EXPECT_EQ(pool.available(), 0u);
  EXPECT_FALSE(pool.try_acquire().has_value());
  // A third task queues for a permit; aborting it while it waits takes nothing.
  auto queued = start(hold_permit(pool, never));
  queued.abort();
  settle();
  EXPECT_EQ(result(queued).error().kind, ErrorKind::Cancelled);

  // The aborted waiter must be out of the queue by now: a permit handed to it would not show up as
  // available below.
  a.abort();
  settle();
  EXPECT_TRUE(a.is_finished());
  EXPECT_EQ(result(a).error().message, "task was aborted");
  EXPECT_EQ(pool.available(), 1u);
  b.abort();
  settle();
  EXPECT_EQ(pool.available(), 2u);
}

TEST_F(SyncTest, awaitedAcquiresAreServedInOrderAndPermitsMove) {
  Semaphore pool(1);
  std::vector<int> order;
  auto holder = pool.try_acquire();
  ASSERT_TRUE(holder.has_value());
  auto take = [](Semaphore& s, std::vector<int>& out, int id) -> Task<Permit> {
    Permit p = co_await s.acquire();
    out.push_back(id);
    co_return p;
  };
  auto first = start(take(pool, order, 1));
  auto second = start(take(pool, order, 2));
  EXPECT_FALSE(pool.try_acquire().has_value());  // try_acquire never jumps the queue
  // Frees the only permit for the first waiter in the queue. That task returns it as its result,
  // so the permit stays in use after the task has finished and the second one keeps waiting.
  holder.reset();
  settle();
  EXPECT_EQ(order, (std::vector<int>{1}));
  {
    // The permit now belongs to this local and is released at the closing brace, which is what
    // lets the second task in.
    auto moved = std::move(*result(first));  // the permit moved out of its task
    settle();
    EXPECT_EQ(order, (std::vector<int>{1}));
  }
  settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(SyncTest, asyncMutexIsHeldAcrossAwaits) {
  AsyncMutex group_edits;
  std::vector<int> trace;
  auto edit = [](AsyncMutex& m, Clock& c, std::vector<int>& out, int id) -> Task<void> {
    // The guard stays in the frame across the sleep. Without the lock both tasks would enter
    // before the clock moves, and the trace would start 1, 2.
    auto guard = co_await m.lock();
    out.push_back(id);
    co_await sleep(c, 1s);
    out.push_back(-id);
  };
  auto a = start(edit(group_edits, clock, trace, 1));
  auto b = start(edit(group_edits, clock, trace, 2));
  EXPECT_FALSE(group_edits.try_lock().has_value());
  // The second task gets the lock, and sets its own 1 s timer, only after the first has finished
  // at 1 s. Its sleep therefore ends at 2 s and needs a second step.
  advance(1s);
  advance(1s);
  EXPECT_EQ(trace, (std::vector<int>{1, -1, 2, -2}));
  EXPECT_TRUE(group_edits.try_lock().has_value());
}

TEST_F(SyncTest, setOnceTakesTheFirstValueOnly) {
  SetOnce<int> record_client;
  auto waiting = start(record_client.wait());
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_TRUE(record_client.set(5));
  EXPECT_FALSE(record_client.set(6));
  // The waiter resumes only here, after both calls to set(), and must still see 5.
  settle();
  EXPECT_EQ(**result(waiting), 5);
  EXPECT_EQ(*record_client.get(), 5);
}

}  // namespace
}  // namespace ostrel::runtime::testing
