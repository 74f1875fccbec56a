#pragma once
// The one time source for timers, and the waits built on it: sleep, timeout, interval.
//
// Every wait of the program goes through a Clock, so that tests replace it with a ManualClock
// and run rules of many seconds in microseconds. Core and the other long-lived owners hold the
// Clock by reference; it must outlive every wait on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::runtime {

class ClockTimer;

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The current monotonic time. Any thread.
  virtual time_point now() const = 0;
  // Completes at `deadline` (at once, without suspending, when it has passed). Cancel-safe: a
  // cancelled sleep throws operation_aborted and leaves nothing behind.
  virtual Task<void> sleep_until(time_point deadline) = 0;
  // A timer that calls back on `executor`, for code driven by callbacks rather than tasks.
  virtual std::unique_ptr<ClockTimer> make_timer(const Executor& executor) = 0;
};

// A re-armable timer of a Clock that runs a callback instead of waking a task: for code that
// re-arms its timer at almost every step (a QUIC connection), where a task per arming would
// cost too much. Not thread-safe: its owner serialises the calls (the QUIC layer under its
// endpoint's lock). A callback already on its way when the timer is re-armed or cancelled may
// still run, so callbacks must tolerate an early call. Destroying the timer cancels it.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Runs `fn` on the timer's executor at `deadline`, in place of any earlier arming.
  virtual void arm(Clock::time_point deadline, std::function<void()> fn) = 0;
  virtual void cancel() = 0;
};

// The system's monotonic clock, with Asio timers on the awaiting task's executor.
class RealClock final : public Clock {
 public:
  time_point now() const override;
  Task<void> sleep_until(time_point deadline) override;
  std::unique_ptr<ClockTimer> make_timer(const Executor& executor) override;
};

// The process-wide RealClock, for code with no owner to take a clock from (command-line runs).
Clock& real_clock();

// A clock that moves only when a test advances it.
//
// advance(d) moves time forward in steps: it repeatedly fires the earliest timer due by the
// target (setting now() to that timer's deadline first), and when it was constructed with a
// single-threaded Runtime it runs that runtime until idle after each step, so timers set by the
// woken tasks inside the window fire too, in deadline order (ties in the order they were set).
// Call advance from the thread that drives the runtime, never from a task. now() and the
// timers may be used from any thread.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point. `runtime`, when given, must be single-threaded and
  // outlive the clock.
  explicit ManualClock(Runtime* runtime = nullptr);
  ~ManualClock() override;

  time_point now() const override;
  Task<void> sleep_until(time_point deadline) override;
  // Its callbacks are posted to the executor when advance() reaches their deadline.
  std::unique_ptr<ClockTimer> make_timer(const Executor& executor) override;

  void advance(duration step);
  // Timers waiting now (cancelled ones are removed at once).
  std::size_t pending_timers() const;
  // The deadline of the earliest timer waiting now, if any.
  std::optional<time_point> next_deadline() const;
  // Blocks the calling thread until `holds()` does, asking again each time a timer is set,
  // fires or is cancelled on any thread: a test whose tasks run on other threads waits for the
  // moment they arm or drop a deadline instead of polling for it. `holds` runs outside the
  // clock's lock (it may call pending_timers or next_deadline). False when `guard` of real time
  // passed first, a bound that only stops a broken test.
  bool wait_for_timers(const std::function<bool()>& holds, std::chrono::seconds guard = std::chrono::seconds(60));

 private:
  struct Timer;
  class CallbackTimer;
  using TimerKey = std::pair<time_point, std::uint64_t>;
  // Under mutex_: queues `timer` at `deadline` and gives its key.
  TimerKey add_locked(time_point deadline, std::shared_ptr<Timer> timer);
  void erase_locked(const TimerKey& key);
  void changed_locked();
  bool fire_one(time_point limit);

  Runtime* runtime_;
  mutable std::mutex mutex_;
  time_point now_;
  std::uint64_t next_seq_ = 0;
  std::map<TimerKey, std::shared_ptr<Timer>> timers_;
  std::uint64_t changes_ = 0;  // counts the changes to timers_, for wait_for_timers
  std::condition_variable changed_;
};

// Waits `d` on `clock`. Cancel-safe (nothing consumed).
Task<void> sleep(Clock& clock, Clock::duration d);

// Runs `op` with a deadline of `d`. When `op` has not finished by then it is cancelled (and
// awaited until it has released what it holds) and the result is kind Timeout with the message
// DEADLINE_ELAPSED, "deadline has elapsed". If both are ready at once, `op` wins. The result is
// ResultOf<T>, so an op that gives Result<X> gives Result<X>.
template <class T>
Task<ResultOf<T>> timeout(Clock& clock, Clock::duration d, Task<T> op);

// The Timeout error, for callers that build the same failure themselves.
Error deadline_elapsed();

// A periodic ticker on a fixed grid: start, start + period, start + 2 period, ...
//
// The first tick completes at once (at the creation instant). A tick that is late (the task
// was busy or the process stopped) completes at once, and the next one is the first grid point
// after the current time: missed ticks are skipped, never delivered as a burst. One task awaits
// tick() at a time. Cancel-safe: a tick that loses a select is not consumed.
class Interval {
 public:
  // A period below one clock tick counts as one tick.
  Interval(Clock& clock, Clock::duration period);
  // Gives the grid point of the tick.
  Task<Clock::time_point> tick();

 private:
  Clock* clock_;
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

// Waits until `pause` has elapsed (true) or `token` is cancelled (false), whichever comes first,
// with no priority between the two (a random one is tried first when both are ready).
Task<bool> sleep_or_shutdown(Clock& clock, const CancellationToken& token, Clock::duration pause);

}  // namespace ostrel::runtime

#include "runtime/select.hpp"

namespace ostrel::runtime {

template <class T>
Task<ResultOf<T>> timeout(Clock& clock, Clock::duration d, Task<T> op) {
  auto won = co_await select_biased(std::move(op), clock.sleep_until(clock.now() + d));
  if (won.index == 1) co_return std::unexpected(deadline_elapsed());
  if constexpr (std::is_void_v<T>) {
    co_return Status{};
  } else {
    co_return detail::lift<T>(std::move(won.template get<0>()));
  }
}

}  // namespace ostrel::runtime
