#pragma once
// The wall clock and the monotonic clock of the process, both replaceable in tests.
//
// Code that needs "now" calls these functions instead of the std clocks directly. A test
// installs a ScopedClockOverride to fix both clocks at chosen values and move them by hand.
// (Timers and waits go through the runtime's own clock; this one is for reading the time.)

#include <chrono>
#include <cstdint>
#include <memory>

namespace ostrel::base {

// Whole seconds since 1970-01-01 UTC; 0 when the clock is set before 1970.
std::uint64_t unix_now();
std::chrono::system_clock::time_point wall_now();
std::chrono::steady_clock::time_point monotonic_now();

// While alive, wall_now(), unix_now() and monotonic_now() return the override's values in every
// thread. Overrides nest: the destructor restores whatever was in force before. Construct and
// destroy on one thread (a test's); set/advance may be called from any thread.
class ScopedClockOverride {
 public:
  // Starts at `wall` and at an arbitrary but fixed monotonic point.
  explicit ScopedClockOverride(std::chrono::system_clock::time_point wall);
  // Starts at `unix_seconds` seconds after 1970.
  explicit ScopedClockOverride(std::uint64_t unix_seconds);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

  // Sets the wall clock; the monotonic clock is not moved.
  void set_wall(std::chrono::system_clock::time_point wall);
  void set_unix(std::uint64_t unix_seconds);
  // Moves both clocks forward by `step` (not negative; the wall clock moves back by set_wall).
  void advance(std::chrono::nanoseconds step);
  // How many times monotonic_now() has given this override's value. Code that polls the clock
  // shows no other sign of having looked, so a test waits for this count to grow to know that
  // such code has seen a time it set.
  std::uint64_t monotonic_reads() const;

  struct State;  // the values in force; defined in clock.cpp

 private:
  State* previous_ = nullptr;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::base
