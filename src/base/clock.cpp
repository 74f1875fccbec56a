/*
 * Gives out the current time, from the innermost test override if one is in force and from the std
 * clocks otherwise. Overrides form a stack: each remembers the one it replaced, and a single mutex
 * guards both the pointer to the top and the values inside. The unix time is derived from the wall
 * clock, so it follows an override as well.
 */
#include "base/clock.hpp"

#include <mutex>

namespace ostrel::base {

struct ScopedClockOverride::State {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point monotonic;
  std::uint64_t monotonic_reads = 0;
};

namespace {

std::mutex override_mutex;
ScopedClockOverride::State* current_override = nullptr;  // guarded by override_mutex

}  // namespace

std::chrono::system_clock::time_point wall_now() {
  {
    std::lock_guard lock(override_mutex);
    if (current_override != nullptr) return current_override->wall;
  }
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point monotonic_now() {
  {
    std::lock_guard lock(override_mutex);
    if (current_override != nullptr) {
      // Counted under the same lock as the value, so a count that grows after a test sets the time
      // proves that the new time was read.
      ++current_override->monotonic_reads;
      return current_override->monotonic;
    }
  }
  return std::chrono::steady_clock::now();
}

std::uint64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  // A time before 1970 would wrap to a huge number when made unsigned, so it becomes 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The monotonic clock starts one hour past its epoch, so code may subtract up to an hour without
// getting a time before it.
ScopedClockOverride::ScopedClockOverride(std::chrono::system_clock::time_point wall)
    : state_(std::make_unique<State>(
          State{wall, std::chrono::steady_clock::time_point{} + std::chrono::hours(1), 0})) {
  std::lock_guard lock(override_mutex);
  previous_ = current_override;
  current_override = state_.get();
}

ScopedClockOverride::ScopedClockOverride(std::uint64_t unix_seconds)
    : ScopedClockOverride(std::chrono::system_clock::time_point{} +
                          std::chrono::seconds(static_cast<std::int64_t>(unix_seconds))) {}

ScopedClockOverride::~ScopedClockOverride() {
  std::lock_guard lock(override_mutex);
  // Overrides must end in reverse order of creation: ending an outer one first would leave the
  // inner one restoring a pointer to destroyed state.
  current_override = previous_;
}

void ScopedClockOverride::set_wall(std::chrono::system_clock::time_point wall) {
  // Changes this override's own values, which readers see only while it is the innermost.
  std::lock_guard lock(override_mutex);
  state_->wall = wall;
}

void ScopedClockOverride::set_unix(std::uint64_t unix_seconds) {
  set_wall(std::chrono::system_clock::time_point{} +
           std::chrono::seconds(static_cast<std::int64_t>(unix_seconds)));
}

void ScopedClockOverride::advance(std::chrono::nanoseconds step) {
  // A negative step is ignored without an error, so the monotonic clock cannot go back.
  if (step.count() < 0) return;
  std::lock_guard lock(override_mutex);
  state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  state_->monotonic += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
}

std::uint64_t ScopedClockOverride::monotonic_reads() const {
  std::lock_guard lock(override_mutex);
  return state_->monotonic_reads;
}

}  // namespace ostrel::base
