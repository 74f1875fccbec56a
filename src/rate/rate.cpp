/*
 * Keeps a queue of byte buckets behind one mutex and divides their sum by elapsed time to get a
 * rate. Recording extends the newest bucket or appends another, and both recording and querying
 * trim from the front. The clock is read under the lock, so buckets stay in time order and
 * trimming can stop at the first one still in the window.
 */
#include "rate/rate.hpp"

#include <cmath>
#include <limits>


namespace ostrel::rate {

namespace {

using Clock = runtime::Clock;

// Time since `then`, 0 when `then` is later than `now`.
Clock::duration age(Clock::time_point now, Clock::time_point then) {
  return now > then ? now - then : Clock::duration::zero();
}

std::uint64_t saturate(double value) {
  if (!(value > 0.0)) return 0;  // negative or not a number
  // Converting a double of 2^64 or more to uint64_t is undefined, so such values are capped first.
  constexpr double limit = 18446744073709551616.0;  // 2^64
  if (value >= limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

RateMeter::RateMeter(const runtime::Clock& clock) : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->start = clock.now();
}

void RateMeter::drop_expired(State& state, time_point now) {
  while (!state.samples.empty() && age(now, state.samples.front().at) >= RATE_WINDOW) state.samples.pop_front();
}

void RateMeter::record(std::uint64_t n) const {
  if (n == 0) return;
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  const auto now = state.clock->now();
  // The span counts from the bucket's first read, so steady reads cannot stretch it: reads at 0,
  // 15 and 25 ms give buckets at 0 and 25.
  if (!state.samples.empty() && age(now, state.samples.back().at) < BUCKET_SPAN) {
    state.samples.back().bytes += n;
    return;
  }
  drop_expired(state, now);
  state.samples.push_back(Sample{now, n});
}

std::size_t RateMeter::samples() const {
  std::lock_guard lock(state_->mutex);
  return state_->samples.size();
}

std::uint64_t bytes_per_second(const RateMeter& meter) {
  RateMeter::State& state = *meter.state_;
  std::lock_guard lock(state.mutex);
  const auto now = state.clock->now();
  RateMeter::drop_expired(state, now);
  const auto elapsed = age(now, state.start);
  if (elapsed < BUCKET_SPAN) return 0;
  std::uint64_t sum = 0;
  for (const auto& sample : state.samples) sum += sample.bytes;
  // The divisor grows until it reaches one second: 3,000 bytes after 500 ms give 6,000 per second.
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(elapsed, RATE_WINDOW));
  const double seconds = static_cast<double>(window.count() / 1'000'000'000) +
                         static_cast<double>(window.count() % 1'000'000'000) / 1e9;
  return saturate(std::round(static_cast<double>(sum) / seconds));
}

}  // namespace ostrel::rate
