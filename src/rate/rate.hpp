#pragma once
// The receive rate of an incoming transfer.
//
// A RateMeter is a shared handle to one record of samples: buckets of the bytes read within
// 20 ms of the bucket's first read, about the last second of them. Every successful read through
// a MeteredReader is recorded; the receive driver asks bytes_per_second on its ticks. (Progress
// reports go through files::ProgressReporter.)

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace ostrel::rate {

inline constexpr std::chrono::nanoseconds BUCKET_SPAN{20'000'000};
inline constexpr std::chrono::nanoseconds RATE_WINDOW{1'000'000'000};

class RateMeter {
 public:
  using time_point = runtime::Clock::time_point;

  // A new meter, empty, started now on `clock` (which must outlive every handle).
  explicit RateMeter(const runtime::Clock& clock);

  // Adds `n` bytes read now; nothing for 0.
  void record(std::uint64_t n) const;
  // Buckets held (for tests and diagnostics).
  std::size_t samples() const;

  friend std::uint64_t bytes_per_second(const RateMeter& meter);

 private:
  struct Sample {
    time_point at;
    std::uint64_t bytes;
  };
  struct State {
    const runtime::Clock* clock;
    time_point start;
    std::mutex mutex;
    std::deque<Sample> samples;
  };
  static void drop_expired(State& state, time_point now);
  std::shared_ptr<State> state_;
};

// The current rate in bytes per second: during the first second the bytes so far over the time
// since the meter was made, afterwards the bytes of the buckets begun within the last second.
// 0 within 20 ms of the meter's creation. Drops expired samples.
std::uint64_t bytes_per_second(const RateMeter& meter);

// A reader that records every successful read in its meter. `Reader` is anything with
// `Task<Status> read_exact(std::span<std::uint8_t>)`; the wrapper offers the same call, so frame
// and code reads work on it unchanged.
template <class Reader>
class MeteredReader {
 public:
  MeteredReader(Reader reader, RateMeter meter) : reader_(std::move(reader)), meter_(std::move(meter)) {}

  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) {
    Status got = co_await reader_.read_exact(into);
    if (got && !into.empty()) meter_.record(into.size());
    co_return got;
  }

  Reader& inner() { return reader_; }
  const RateMeter& meter() const { return meter_; }

 private:
  Reader reader_;
  RateMeter meter_;
};

// Wraps `reader` with a new meter; gives the reader and a second handle to the same meter, which
// the caller keeps for bytes_per_second after handing the reader on.
template <class Reader>
std::pair<MeteredReader<Reader>, RateMeter> meter_reader(Reader reader, const runtime::Clock& clock) {
  RateMeter meter(clock);
  return {MeteredReader<Reader>(std::move(reader), meter), meter};
}

}  // namespace ostrel::rate
