/*
 * Follows a transfer's progress and speed into the two places they end up: the job's row in the
 * core's table and the events given to the sink. Time moves only when a test advances the manual
 * clock, so the limit on reports can be checked to the millisecond.
 */
#include "model/transfer_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "files/progress.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/clock.hpp"
#include "support/sandbox.hpp"

namespace ostrel::model {
namespace {

using namespace std::chrono_literals;

// The core keeps a pointer to the clock, and its sink captures this object. The core is therefore
// declared last, so that it is let go before the members it uses.
struct ProgressCore {
  ostrel::testing::Sandbox dir;
  std::mutex mutex;
  std::vector<event::Progress> events;
  std::vector<event::Speed> speeds;
  runtime::ManualClock clock;
  std::shared_ptr<Core> core;

  ProgressCore() {
    CoreState state;
    state.clock = &clock;
    auto keys = crypto::generate_key_pair();
    core = std::make_shared<Core>(dir.path(), keys, std::nullopt,
                                  [this](CoreEvent e) {
                                    std::lock_guard lock(mutex);
                                    // Keeps progress and speed events in separate lists and drops
                                    // other kinds, so the tests can count each by itself.
                                    if (auto* p = std::get_if<event::Progress>(&e)) events.push_back(*p);
                                    if (auto* r = std::get_if<event::Speed>(&e)) speeds.push_back(*r);
                                  },
                                  std::move(state), nullptr, nullptr);
  }
};

TEST(ReportProgress, AtMostOnceEvery140Milliseconds) {
  ProgressCore fx;
  files::Manifest manifest;
  auto job = new_job(EndpointId{}, "Ann", manifest);
  // Taken before the move below; the transfer finds its job by this id.
  const std::string id = job.id();
  fx.core->lock()->jobs.push_back(std::move(job));

  TransferJob transfer(*fx.core, id);
  files::ProgressReporter reporter(transfer, fx.clock);
  struct Step {
    std::chrono::milliseconds after;
    std::uint64_t bytes;
    bool passes;
  };
  // Reports every 100 ms: only the first after each 140 ms gap goes out.
  const Step steps[] = {{100ms, 1, false}, {100ms, 2, true}, {100ms, 3, false}, {100ms, 4, true}, {139ms, 5, false}, {1ms, 6, true}};
  std::uint64_t last = 0;
  std::size_t sent = 0;
  // The reports fall at 100, 200, 300, 400, 539 and 540 ms. Those at 200, 400 and 540 pass; the
  // one at 539 is held back, being 139 ms after the last that passed.
  for (const auto& step : steps) {
    fx.clock.advance(step.after);
    reporter.report(step.bytes);
    if (step.passes) {
      last = step.bytes;
      ++sent;
    }
    // A report held back must leave both the table and the event list as they were.
    EXPECT_EQ(fx.core->lock()->jobs[0].view.progress, last) << step.bytes;
    EXPECT_EQ(fx.events.size(), sent) << step.bytes;
  }

  // A job that is gone still gets its event.
  fx.core->lock()->jobs.clear();
  // A full gap after the report at 540 ms, so the limit can't be what decides here.
  fx.clock.advance(140ms);
  reporter.report(7);
  ASSERT_EQ(fx.events.size(), sent + 1);
  EXPECT_EQ(fx.events.back().id, id);
  EXPECT_EQ(fx.events.back().bytes, 7u);
}

TEST(TransferJobTest, storesTheSpeedOnlyWhileTheJobReceives) {
  using Stored = TransferJob::SpeedStored;
  struct Case {
    std::optional<Phase> phase;  // none: no job has the id
    Stored stored;
    // Also tells whether an event is expected: one if a speed is stored, none otherwise.
    std::optional<std::uint64_t> speed;
  };
  // Once saving the speed tick keeps the stream alive instead; a job gone ends the receive.
  const Case cases[] = {{Phase::Receiving, Stored::Stored, 900}, {Phase::Saving, Stored::NotReceiving, std::nullopt},
                        {Phase::Cancelled, Stored::NotReceiving, std::nullopt}, {std::nullopt, Stored::Gone, std::nullopt}};
  for (const Case& c : cases) {
    // A new core for each case, so the events of one don't count in the next.
    ProgressCore fx;
    Job job = new_job(EndpointId{}, "Ann", files::Manifest{});
    const std::string id = job.id();
    // Without a phase the job is never added, which leaves the transfer with an id the table
    // doesn't know.
    if (c.phase) {
      job.view.phase = *c.phase;
      fx.core->lock()->jobs.push_back(std::move(job));
    }
    TransferJob transfer(*fx.core, id);
    EXPECT_EQ(transfer.store_speed(900), c.stored);
    if (c.phase) {
      EXPECT_EQ(fx.core->lock()->jobs[0].view.speed, c.speed);
    }
    EXPECT_EQ(fx.speeds.size(), c.speed ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ostrel::model
