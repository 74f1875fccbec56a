#include "rate/rate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/pipe.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::rate {
namespace {

using namespace std::chrono_literals;

TEST(RateMeter, RateFollowsTheBucketsOfTheLastSecond) {
  runtime::ManualClock clock;
  RateMeter meter(clock);
  meter.record(1000);
  EXPECT_EQ(bytes_per_second(meter), 0u) << "within 20 ms of creation";

  clock.advance(5ms);
  meter.record(1000);
  EXPECT_EQ(meter.samples(), 1u) << "reads 5 ms apart share a bucket";
  clock.advance(15ms);
  meter.record(1);
  EXPECT_EQ(meter.samples(), 2u) << "20 ms after the bucket's first read a new one starts";
  meter.record(0);
  EXPECT_EQ(meter.samples(), 2u);

  RateMeter other = meter;  // every handle sees the same record
  clock.advance(480ms);
  meter.record(497'999);
  EXPECT_EQ(bytes_per_second(other), 1'000'000u) << "500,000 bytes over the elapsed half second";

  clock.advance(999ms);
  EXPECT_EQ(bytes_per_second(meter), 497'999u) << "older buckets are gone, the last one counts";
  clock.advance(1ms);
  EXPECT_EQ(bytes_per_second(meter), 0u);
  EXPECT_EQ(meter.samples(), 0u);
}

TEST(MeteredReader, RecordsSuccessfulReadsOnly) {
  auto rt = runtime::Runtime::single_threaded();
  runtime::ManualClock clock;
  auto [writer, reader] = runtime::byte_pipe(64);
  auto [metered, meter] = meter_reader(std::move(reader), clock);
  rt.block_on([&]() -> runtime::Task<void> {
    const std::uint8_t bytes[10] = {};
    EXPECT_TRUE((co_await writer.write_all(ByteView(bytes, 10))).has_value());
    writer.close();
    std::uint8_t into[8];
    EXPECT_TRUE((co_await metered.read_exact(into)).has_value());
    EXPECT_FALSE((co_await metered.read_exact(into)).has_value()) << "only 2 bytes were left";
  }());
  clock.advance(100ms);
  EXPECT_EQ(bytes_per_second(meter), 80u);
}

struct ProgressCore {
  testing::Sandbox dir;
  std::mutex mutex;
  std::vector<model::event::Progress> events;
  runtime::ManualClock clock;
  std::shared_ptr<model::Core> core;

  ProgressCore() {
    model::CoreState state;
    state.clock = &clock;
    auto keys = crypto::generate_key_pair();
    core = std::make_shared<model::Core>(dir.path(), keys, std::nullopt,
                                         [this](model::CoreEvent e) {
                                           std::lock_guard lock(mutex);
                                           if (auto* p = std::get_if<model::event::Progress>(&e)) events.push_back(*p);
                                         },
                                         std::move(state), nullptr, nullptr);
  }
};

TEST(ReportProgress, AtMostOnceEvery140Milliseconds) {
  ProgressCore fx;
  files::Manifest manifest;
  auto job = model::new_job(model::EndpointId{}, "Ann", manifest);
  const std::string id = job.id();
  fx.core->lock()->jobs.push_back(std::move(job));

  ProgressReporter reporter(*fx.core, id);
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
    report_progress(reporter, step.bytes);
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
  report_progress(reporter, 7);
  ASSERT_EQ(fx.events.size(), sent + 1);
  EXPECT_EQ(fx.events.back().id, id);
  EXPECT_EQ(fx.events.back().bytes, 7u);
}

}  // namespace
}  // namespace ostrel::rate
