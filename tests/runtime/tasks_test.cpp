/*
 * Runs coroutines and checks how their endings reach whoever waits: through a join handle, an
 * error callback, a blocking job's answer, a post to another thread's loop, or a tracker, set or
 * queue of tasks. The usual course is to start a task, move it on with settle or by advancing the
 * manual clock, then read its handle or container. The last test builds its own runtime, because
 * it checks what is left once that runtime is gone.
 */
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/fixture.hpp"
#include "runtime/thread_loop.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::runtime::testing {
namespace {

class TasksTest : public ManualRuntimeTest {};

TEST_F(TasksTest, joinHandleReportsFinishedAndGivesTheResult) {
  Notify go;
  // The notifier comes in as an argument, not a capture: the closure is a temporary that dies at
  // the end of this statement, while the coroutine is still suspended.
  auto h = start([](Notify& n) -> Task<int> {
    co_await n.notified();
    co_return 3;
  }(go));
  EXPECT_FALSE(h.is_finished());
  go.notify_one();
  settle();
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(*result(h), 3);
  EXPECT_EQ(result(h).error().kind, ErrorKind::Closed);  // taken once
}

TEST_F(TasksTest, failuresOfTasksBecomeErrors) {
  auto thrown = start([]() -> Task<void> {
    throw std::runtime_error("disk gone");
    // Not reached, but it makes the lambda a coroutine; without it the throw would escape from the
    // call itself, before there is a task.
    co_return;
  }());
  EXPECT_EQ(result(thrown).error().describe(), "task failed: disk gone");

  std::vector<std::string> reported;
  spawn_detached(runtime.executor(), []() -> Task<Status> { co_return fail("Offer expired."); }(),
                 [&](const Error& e) { reported.push_back(e.message); });
  settle();
  EXPECT_EQ(reported, (std::vector<std::string>{"Offer expired."}));
}

TEST_F(TasksTest, blockingJobsReportBackgroundTaskFailed) {
  auto r = runtime.block_on([]() -> Task<std::vector<Status>> {
    std::vector<Status> out;
    out.push_back(co_await spawn_blocking([] { return 2 + 2 == 4 ? Status{} : fail("math"); }));
    auto thrown = co_await spawn_blocking([]() -> int { throw std::runtime_error("bad image"); });
    out.push_back(thrown ? Status{} : std::unexpected(thrown.error()));
    co_return out;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)[0].has_value());
  // The message is a general text that does not carry "bad image", unlike the described error of
  // the throwing task in the test above.
  EXPECT_EQ((*r)[1].error().message, "background task failed");
}

TEST_F(TasksTest, releaseOnPoolLetsGoOfTheLastHandleOnAPoolThread) {
  // Tells which thread destroyed it.
  struct Witness {
    std::promise<std::thread::id>* destroyed;
    ~Witness() { destroyed->set_value(std::this_thread::get_id()); }
  };
  std::promise<std::thread::id> destroyed;
  // make_shared builds the Witness in place; a temporary one would be destroyed here too and set
  // the promise twice, which throws out of a destructor. The test keeps no handle of its own, so
  // it cannot be the last holder.
  release_on_pool(runtime.executor(), std::make_shared<Witness>(&destroyed));
  auto where = destroyed.get_future();
  while (where.wait_for(1ms) != std::future_status::ready) settle();
  EXPECT_NE(where.get(), std::this_thread::get_id());
}

TEST_F(TasksTest, blockOnFromATaskFailsInsteadOfDeadlocking) {
  auto outer = runtime.block_on([](Runtime& rt) -> Task<Status> {
    // Waiting here would block a thread that is in the middle of running the outer task, so the
    // call must return an error instead, which the outer task hands on as its own.
    co_return rt.block_on([]() -> Task<void> { co_return; }());
  }(runtime));
  ASSERT_FALSE(outer.has_value());
  EXPECT_EQ(outer.error().kind, ErrorKind::Invalid);
}

TEST_F(TasksTest, postToRunsOnTheLoopThreadAndAwaitsTheAnswer) {
  ThreadLoop loop;
  auto on_loop = runtime.block_on(post_to(loop, [] { return std::this_thread::get_id(); }));
  EXPECT_EQ(*on_loop, loop.id());
  // From here the loop destroys closures without calling them, and that alone must wake the
  // awaiting task, or the next block_on would not return.
  loop.drop_everything();
  auto dropped = runtime.block_on(post_to(loop, [] { return 1; }));
  EXPECT_EQ(dropped.error().kind, ErrorKind::Closed);
}

TEST_F(TasksTest, trackerCountsRunningTasks) {
  std::vector<std::string> errors;
  TaskTracker tracker([&](const Error& e) { errors.push_back(e.message); });
  Notify go;
  auto wait_then = [](Notify& n, bool ok) -> Task<Status> {
    co_await n.notified();
    if (!ok) co_return fail("The file changed during transfer. Send it again.");
    co_return Status{};
  };
  tracker.spawn(runtime.executor(), wait_then(go, true));
  tracker.spawn(runtime.executor(), wait_then(go, false));
  settle();
  EXPECT_EQ(tracker.running(), 2u);
  auto idle = start(tracker.wait_idle());
  go.notify_one();
  settle();
  go.notify_one();
  settle();
  EXPECT_EQ(tracker.running(), 0u);
  EXPECT_TRUE(idle.is_finished());
  // The two tasks are woken one at a time and either may be first; the expected list holds for
  // both orders because just one of them fails.
  EXPECT_EQ(errors, (std::vector<std::string>{"The file changed during transfer. Send it again."}));
}

TEST_F(TasksTest, taskSetGivesResultsAsTasksFinishAndAbortsTheRest) {
  TaskSet<int> set;
  auto after = [](Clock& c, Clock::duration d, int v) -> Task<int> {
    co_await sleep(c, d);
    co_return v;
  };
  set.spawn(runtime.executor(), after(clock, 2s, 2));
  set.spawn(runtime.executor(), after(clock, 1s, 1));
  set.spawn(runtime.executor(), after(clock, 9s, 9));
  settle();
  EXPECT_TRUE(set.try_collect().empty());
  auto next = start(set.next());
  advance(1s);
  EXPECT_EQ(**result(next), 1);
  advance(1s);
  auto done = set.try_collect();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(*done[0], 2);
  // Only the 9 s task is left; aborting it still yields one result, Cancelled, before next reports
  // the set empty.
  set.abort_all();
  settle();
  auto aborted = start(set.next());
  EXPECT_EQ((*result(aborted))->error().kind, ErrorKind::Cancelled);
  auto empty = start(set.next());
  EXPECT_FALSE(result(empty)->has_value());
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(TasksTest, taskQueueGivesResultsInQueueOrderAndAbortsWhatIsLeft) {
  auto after = [](Clock& c, Clock::duration d, int v) -> Task<int> {
    co_await sleep(c, d);
    co_return v;
  };
  {
    TaskQueue<int> queue;
    queue.spawn(runtime.executor(), after(clock, 2s, 2));
    // A ready value takes a place in the order like a task does: the results come out as 2, 7, 1.
    queue.push(7);
    queue.spawn(runtime.executor(), after(clock, 1s, 1));
    queue.spawn(runtime.executor(), after(clock, 9s, 9));
    ASSERT_EQ(queue.size(), 4u);
    // The second task ends first; its result still waits its turn.
    auto first = start(queue.next());
    advance(1s);
    EXPECT_FALSE(first.is_finished());
    advance(1s);
    EXPECT_EQ(*result(first), 2);
    auto ready = start(queue.next());
    EXPECT_EQ(*result(ready), 7);
    auto third = start(queue.next());
    EXPECT_EQ(*result(third), 1);
    EXPECT_EQ(queue.size(), 1u);
  }
  // The 9 s task went with the queue.
  settle();
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace ostrel::runtime::testing

namespace ostrel::runtime::testing {
namespace {

// Regression: a task parked on a channel whose ends its own frame holds kept itself alive after
// the runtime was gone (a reference cycle through the parked wait), and leaked.
TEST(RuntimeShutdownTest, destroysTasksStillParkedOnTheirOwnPrimitives) {
  auto tracker = std::make_shared<int>(0);
  std::weak_ptr<int> alive = tracker;
  {
    Runtime rt = Runtime::single_threaded();
    // The argument becomes the only strong reference, so the weak pointer expires only if the
    // coroutine's frame is destroyed.
    auto h = spawn(rt.executor(), [](std::shared_ptr<int> held) -> Task<void> {
      auto [tx, rx] = oneshot<int>();
      auto [wtx, wrx] = bounded_channel<int>(1);
      auto kept = std::move(tx);  // never sends: the receive waits for ever
      co_await rx.recv();
      (void)held;
    }(std::move(tracker)));
    rt.run_until_idle();
    EXPECT_FALSE(h.is_finished());
  }
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace ostrel::runtime::testing
