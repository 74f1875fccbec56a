#pragma once
// Throttled progress reports of a transfer that moves data, in either direction.
//
// The task that moves a transfer's data owns one ProgressReporter, made when the data phase
// begins, and hands it its running byte count as often as it likes; the reporter passes the count
// on to the job at most once every 140 ms. A dropped report is not kept: the job's move to its
// next phase settles the final figure.

#include <chrono>
#include <cstdint>

#include "runtime/clock.hpp"

namespace ostrel::files {

inline constexpr std::chrono::nanoseconds PROGRESS_INTERVAL{140'000'000};

// Where a transfer's progress goes. Called from the reporting task; an implementation takes its
// own locks and releases them before raising events.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // The job's progress becomes `bytes` (nothing if the job is gone), then Progress is raised.
  virtual void store_progress(std::uint64_t bytes) = 0;
};

// Used by one task at a time; `sink` and `clock` must outlive it.
class ProgressReporter {
 public:
  // The first report can go out 140 ms after the reporter was made.
  ProgressReporter(ProgressSink& sink, const runtime::Clock& clock);

  // Passes `bytes` on unless less than 140 ms have passed since the last report that went out.
  void report(std::uint64_t bytes);

 private:
  ProgressSink& sink_;
  const runtime::Clock& clock_;
  runtime::Clock::time_point last_;
};

}  // namespace ostrel::files
