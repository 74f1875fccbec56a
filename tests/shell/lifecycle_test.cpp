#include "shell/lifecycle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/core.hpp"
#include "model/history.hpp"
#include "model/services.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/failing_fs.hpp"
#include "support/sandbox.hpp"

namespace ostrel::shell {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<model::Core> load(const testing::Sandbox& sandbox, model::StoreFs* store_fs = nullptr) {
  model::Loaders loaders;
  loaders.store_fs = store_fs;
  auto core = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {}, loaders);
  EXPECT_TRUE(core) << core.error().describe();
  return *core;
}

// The exit hook against managed state alone, as the App keeps it.
class ExitHookTest : public ::testing::Test {
 protected:
  desktop::RunEvent exit_request(std::optional<int> code) {
    desktop::RunEvent event{desktop::RunEvent::Kind::ExitRequested, code};
    on_run_event(state, event, [this](std::optional<int> c, std::shared_ptr<model::Core>) { drains.push_back(c); });
    return event;
  }

  testing::Sandbox sandbox;
  desktop::ManagedState state;
  std::vector<std::optional<int>> drains;
};

TEST_F(ExitHookTest, beforeSetupHasFinishedAnExitGoesThrough) {
  state.manage(load(sandbox));  // Core, but no Background yet
  EXPECT_FALSE(exit_request(0).held);
  EXPECT_TRUE(drains.empty());
  EXPECT_FALSE(state.get<model::Core>()->closing.is_cancelled());
}

TEST_F(ExitHookTest, theFirstRequestStartsOneDrainAndTheDrainsOwnRequestGoesThrough) {
  state.manage(load(sandbox));
  auto background = std::make_shared<Background>();
  state.manage(background);

  EXPECT_TRUE(exit_request(5).held);
  EXPECT_TRUE(state.get<model::Core>()->closing.is_cancelled());
  // A second Quit while draining is held back too and starts nothing.
  EXPECT_TRUE(exit_request(0).held);
  EXPECT_EQ(drains, (std::vector<std::optional<int>>{5}));

  background->closing = true;  // what the drain sets before its final request
  EXPECT_FALSE(exit_request(5).held);
  EXPECT_EQ(drains.size(), 1u);
}

TEST_F(ExitHookTest, otherRunEventsAreIgnored) {
  state.manage(load(sandbox));
  state.manage(std::make_shared<Background>());
  desktop::RunEvent ready{desktop::RunEvent::Kind::Ready, std::nullopt};
  on_run_event(state, ready, [this](std::optional<int> c, std::shared_ptr<model::Core>) { drains.push_back(c); });
  EXPECT_FALSE(ready.held);
  EXPECT_TRUE(drains.empty());
}

// The drain on a manual clock, with jobs put into Core's table by hand.
class DrainTest : public ::testing::Test {
 protected:
  DrainTest() {
    background->tracker = std::make_shared<runtime::TaskTracker>();
    background->endpoint_task = runtime::spawn(runtime.executor(), wait_for_closing(core));
  }

  static runtime::Task<void> wait_for(runtime::CancellationToken token) { co_await token.cancelled(); }
  static runtime::Task<void> wait_for_closing(std::shared_ptr<model::Core> core) { co_await core->closing.cancelled(); }

  // An active job, with or without a saved record.
  runtime::CancellationToken add_job(const std::string& id, bool with_record) {
    model::Job job;
    job.view.id = id;
    job.view.phase = model::Phase::Sending;
    if (with_record) job.record = model::Record{};
    runtime::CancellationToken token = job.token;
    core->lock()->jobs.push_back(std::move(job));
    return token;
  }

  void set_phase(const std::string& id, model::Phase phase) {
    auto state = core->lock();
    for (model::Job& job : state->jobs) {
      if (job.id() == id) job.view.phase = phase;
    }
  }

  void start_drain(std::optional<int> code = std::nullopt) {
    core->closing.cancel();
    runtime::spawn_detached(runtime.executor(),
                            shutdown(background, code, core, clock,
                                     DrainEnd{.save_widgets = [this] { ends.push_back("save"); },
                                              .request_exit = [this](int c) { ends.push_back("exit " + std::to_string(c)); }}));
    runtime.run_until_idle();
  }

  // Runs the runtime until the drain has asked for the exit: its last step waits for the data
  // folder's writer, on a thread of its own. False when that took more than 10 s.
  bool ended() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      runtime.run_until_idle();
      if (!ends.empty()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  testing::Sandbox sandbox;
  testing::FailingStoreFs store_fs;
  runtime::Runtime runtime = runtime::Runtime::single_threaded();
  runtime::ManualClock clock{&runtime};
  std::shared_ptr<model::Core> core = load(sandbox, &store_fs);
  std::shared_ptr<Background> background = std::make_shared<Background>();
  std::vector<std::string> ends;
};

TEST_F(DrainTest, unsavedTransfersAreCancelledAndSavedOnesKeepRunning) {
  const auto unsaved = add_job("unsaved", false);
  const auto saved = add_job("saved", true);
  start_drain(3);
  EXPECT_TRUE(unsaved.is_cancelled());
  EXPECT_FALSE(saved.is_cancelled());
  EXPECT_TRUE(ends.empty());  // the cancelled job has not ended yet

  set_phase("unsaved", model::Phase::Cancelled);  // its task finishes it
  clock.advance(DRAIN_ROUND);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, (std::vector<std::string>{"save", "exit 3"}));
  EXPECT_TRUE(background->closing);
  EXPECT_FALSE(saved.is_cancelled());
  EXPECT_TRUE(core->lock()->jobs[1].record);
}

TEST_F(DrainTest, withNothingRunningTheExitComesAtOnceWithCode0) {
  start_drain();
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, (std::vector<std::string>{"save", "exit 0"}));
}

TEST_F(DrainTest, theDrainWaitsForTrackedTasksAndTheEndpoint) {
  runtime::CancellationToken toast_done;
  background->tracker->spawn(runtime.executor(), wait_for(toast_done));
  start_drain();
  clock.advance(10 * DRAIN_ROUND);
  EXPECT_TRUE(ends.empty());
  toast_done.cancel();
  runtime.run_until_idle();
  clock.advance(DRAIN_ROUND);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, (std::vector<std::string>{"save", "exit 0"}));
}

TEST_F(DrainTest, aJobThatDoesNotEndIsAbandonedAfterFourSeconds) {
  const auto stuck = add_job("stuck", false);
  start_drain();
  // 3,975 ms: still draining, the job cancelled again every round; 4,000 ms: the exit.
  clock.advance(DRAIN_LIMIT - DRAIN_ROUND);
  EXPECT_TRUE(ends.empty());
  clock.advance(DRAIN_ROUND);
  EXPECT_EQ(ends, (std::vector<std::string>{"save", "exit 0"}));
  EXPECT_TRUE(stuck.is_cancelled());
}

// The process ends at the exit without running destructors: a write still queued then (the
// history of a job that ended in the drain's last round) would never reach the disk.
TEST_F(DrainTest, theExitWaitsForQueuedWritesWithinTheDrainsTime) {
  const auto history = [](std::string_view name) { return name == model::HISTORY_FILE; };
  store_fs.hold(history);
  ASSERT_TRUE(model::queue_history(*core, *core->lock()));
  ASSERT_TRUE(store_fs.wait_held(1));
  start_drain();
  EXPECT_TRUE(ends.empty()) << "the exit came before the queued write";
  store_fs.release();
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, (std::vector<std::string>{"save", "exit 0"}));
  EXPECT_TRUE(std::filesystem::exists(core->data_dir / model::HISTORY_FILE));
}

TEST_F(DrainTest, aWriteThatDoesNotEndHoldsTheExitOnlyUntilTheLimit) {
  store_fs.hold([](std::string_view name) { return name == model::HISTORY_FILE; });
  ASSERT_TRUE(model::queue_history(*core, *core->lock()));
  ASSERT_TRUE(store_fs.wait_held(1));
  start_drain();
  clock.advance(DRAIN_LIMIT - DRAIN_ROUND);
  EXPECT_TRUE(ends.empty());
  clock.advance(DRAIN_ROUND);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, (std::vector<std::string>{"save", "exit 0"}));
  store_fs.release();  // so that Core's writer can end
}

}  // namespace
}  // namespace ostrel::shell
