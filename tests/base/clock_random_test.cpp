#include <ctime>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/random.hpp"

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, followsTheSystemClockWithoutAnOverride) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto now = unix_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
  const auto a = monotonic_now();
  EXPECT_LE(a, monotonic_now());
}

TEST(ClockTest, anOverrideFixesBothClocksInEveryThreadAndNests) {
  const auto real_monotonic = monotonic_now();
  {
    ScopedClockOverride clock(std::uint64_t{1'700'000'000});
    const auto start = monotonic_now();
    EXPECT_EQ(unix_now(), 1'700'000'000u);
    clock.advance(1500ms);
    EXPECT_EQ(unix_now(), 1'700'000'001u);  // whole seconds, rounded down
    EXPECT_EQ(monotonic_now() - start, 1500ms);
    std::uint64_t seen = 0;
    std::thread([&] { seen = unix_now(); }).join();
    EXPECT_EQ(seen, 1'700'000'001u);

    clock.set_unix(5);  // the wall clock may go back; the monotonic clock does not move
    EXPECT_EQ(unix_now(), 5u);
    EXPECT_EQ(monotonic_now() - start, 1500ms);
    const std::uint64_t outer_reads = clock.monotonic_reads();
    {
      ScopedClockOverride inner(std::uint64_t{42});
      EXPECT_EQ(unix_now(), 42u);
      (void)monotonic_now();
      EXPECT_EQ(inner.monotonic_reads(), 1u);  // a read counts for the override in force only
    }
    EXPECT_EQ(unix_now(), 5u);
    EXPECT_EQ(clock.monotonic_reads(), outer_reads);
  }
  EXPECT_GT(unix_now(), 1'700'000'000u);
  EXPECT_GE(monotonic_now(), real_monotonic);
}

TEST(ClockTest, unixNowIsZeroBefore1970) {
  ScopedClockOverride clock(std::chrono::system_clock::time_point{} - 10s);
  EXPECT_EQ(unix_now(), 0u);
  clock.set_wall(std::chrono::system_clock::time_point{} - 500ms);
  EXPECT_EQ(unix_now(), 0u);
}

TEST(RandomTest, fillsBuffersAndDrawsBelowABound) {
  EXPECT_NE(random_array<16>(), random_array<16>());
  EXPECT_EQ(random_below(1), 0u);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 600; ++i) {
    const auto value = random_below(6);
    ASSERT_LT(value, 6u);
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 6u);
  // A bound just above 2^31 rejects almost half of all draws; results must still be in range.
  for (int i = 0; i < 100; ++i) ASSERT_LT(random_below(0x80000001u), 0x80000001u);
}

}  // namespace
}  // namespace ostrel::base
