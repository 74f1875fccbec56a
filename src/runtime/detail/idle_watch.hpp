#pragma once
// Internal: whether a blocking-pool worker that runs out of jobs should watch for the next one
// before it sleeps.
//
// A watch pays when the next job comes within it: the worker takes the job without the futex
// wake-up a sleeping thread needs, which on a virtual machine costs more than the job (a caller
// that waits on each answer before it asks again). When jobs come further apart than the watch
// lasts (the record stores and hashes of a transfer, every 50-300 us), each watch only burns a
// core for its whole length. So the pool notes, as each job reaches an idle worker, how long the
// worker had been idle, and watches only while most recent gaps were short enough to be caught.
// The gap is taken by the poster, so a worker that slept through a short gap still counts it, and
// watching comes back as soon as jobs come close together again.

#include <algorithm>
#include <chrono>

namespace ostrel::runtime::detail {

class IdleWatch {
 public:
  // How long a watch lasts: longer than a caller's turn-around between an answer and its next
  // request, far shorter than the gaps of a transfer.
  static constexpr std::chrono::microseconds LENGTH{40};

  bool worth_watching() const { return score_ >= WATCH_FROM; }

  // A job reached a worker that had been idle for `gap`.
  void gap_seen(std::chrono::nanoseconds gap) {
    score_ = gap <= LENGTH ? std::min(score_ + 1, TOP) : std::max(score_ - 1, 0);
  }

 private:
  // A two-bit count of the recent gaps, short ones up and long ones down: one stray gap of the
  // other kind doesn't turn watching on or off.
  static constexpr int TOP = 3;
  static constexpr int WATCH_FROM = 2;
  int score_ = WATCH_FROM;
};

}  // namespace ostrel::runtime::detail
