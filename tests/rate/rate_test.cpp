/*
 * Checks a byte-rate meter against a clock moved by hand, so that reads fall on exact sides of the
 * 20 ms bucket limit and the one-second window. Reads go in through one handle and a rate comes
 * out through a copy of it. The second test wraps a pipe's reader and checks which reads reach the
 * meter returned with it.
 */
#include "rate/rate.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/pipe.hpp"
#include "runtime/runtime.hpp"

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
  // 1000 + 1000 + 1 + 497,999 makes 500,000, and the clock stands at 5 + 15 + 480 = 500 ms.
  meter.record(497'999);
  EXPECT_EQ(bytes_per_second(other), 1'000'000u) << "500,000 bytes over the elapsed half second";

  clock.advance(999ms);
  EXPECT_EQ(bytes_per_second(meter), 497'999u) << "older buckets are gone, the last one counts";
  // The last bucket began at 500 ms; at 1500 ms it is exactly a second old and drops out.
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
  // 8 bytes over 100 ms; counting the 2 of the failed read would give 100.
  EXPECT_EQ(bytes_per_second(meter), 80u);
}

}  // namespace
}  // namespace ostrel::rate
