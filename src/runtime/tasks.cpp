/*
 * The shared state carries the count, its mutex and the waiters; a started wait holds its own
 * pointer to it, so the tracker may go away meanwhile.
 */
#include "runtime/tasks.hpp"

namespace ostrel::runtime {

TaskTracker::TaskTracker(std::function<void(const Error&)> on_error) : state_(std::make_shared<State>()) {
  state_->on_error = on_error ? std::move(on_error) : detail::report_to_stderr;
}

std::size_t TaskTracker::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

Task<void> TaskTracker::wait_idle() const {
  auto st = state_;
  co_await detail::wait_then_take(
      st->mutex, st->waiters, [&] { return st->running == 0; }, [] { return 0; });
}

}  // namespace ostrel::runtime
