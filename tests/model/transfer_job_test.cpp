#include "model/transfer_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "files/progress.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/clock.hpp"
#include "support/sandbox.hpp"

namespace ostrel::model {
namespace {

using namespace std::chrono_literals;

struct ProgressCore {
  ostrel::testing::Sandbox dir;
  std::mutex mutex;
  std::vector<event::Progress> events;
  runtime::ManualClock clock;
  std::shared_ptr<Core> core;

  ProgressCore() {
    CoreState state;
    state.clock = &clock;
    auto keys = crypto::generate_key_pair();
    core = std::make_shared<Core>(dir.path(), keys, std::nullopt,
                                  [this](CoreEvent e) {
                                    std::lock_guard lock(mutex);
                                    if (auto* p = std::get_if<event::Progress>(&e)) events.push_back(*p);
                                  },
                                  std::move(state), nullptr, nullptr);
  }
};

TEST(ReportProgress, AtMostOnceEvery140Milliseconds) {
  ProgressCore fx;
  files::Manifest manifest;
  auto job = new_job(EndpointId{}, "Ann", manifest);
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
  for (const auto& step : steps) {
    fx.clock.advance(step.after);
    reporter.report(step.bytes);
    if (step.passes) {
      last = step.bytes;
      ++sent;
    }
    EXPECT_EQ(fx.core->lock()->jobs[0].view.progress, last) << step.bytes;
    EXPECT_EQ(fx.events.size(), sent) << step.bytes;
  }

  // A job that is gone still gets its event.
  fx.core->lock()->jobs.clear();
  fx.clock.advance(140ms);
  reporter.report(7);
  ASSERT_EQ(fx.events.size(), sent + 1);
  EXPECT_EQ(fx.events.back().id, id);
  EXPECT_EQ(fx.events.back().bytes, 7u);
}

}  // namespace
}  // namespace ostrel::model
