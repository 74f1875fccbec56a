/*
 * Provides a clock over the system's steady time and a manual one whose time moves only through
 * advance(), plus helpers built on either. The manual clock keeps timers ordered by deadline;
 * sleeps and callback timers both register there, and advance() fires them one at a time, letting
 * the runtime go idle between firings. Its mutex guards the time, the timers and a change counter,
 * and is released before a timer's function runs.
 */
#include "runtime/clock.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "runtime/detail/waiter.hpp"

namespace ostrel::runtime {

Clock::time_point RealClock::now() const { return std::chrono::steady_clock::now(); }

Task<void> RealClock::sleep_until(time_point deadline) {
  if (deadline <= now()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

class RealTimer final : public ClockTimer {
 public:
  explicit RealTimer(const Executor& executor) : timer_(executor) {}

  void arm(Clock::time_point deadline, std::function<void()> fn) override {
    timer_.expires_at(deadline);  // cancels the wait of an earlier arming
    timer_.async_wait([fn = std::move(fn)](const asio::error_code& ec) {
      // A wait that was cancelled or replaced by a later arm() completes with an error, so its
      // function is not called.
      if (!ec) fn();
    });
  }
  void cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<ClockTimer> RealClock::make_timer(const Executor& executor) {
  return std::make_unique<RealTimer>(executor);
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

struct ManualClock::Timer {
  std::function<void()> fire;  // called outside the clock's lock
};

class ManualClock::CallbackTimer final : public ClockTimer {
 public:
  CallbackTimer(ManualClock& clock, Executor executor) : clock_(clock), executor_(std::move(executor)) {}
  ~CallbackTimer() override { cancel(); }

  void arm(Clock::time_point deadline, std::function<void()> fn) override {
    // Posting defers the function to the executor, so it never runs inside arm() or on the stack
    // of advance().
    auto post = [executor = executor_, fn = std::move(fn)] { asio::post(executor, fn); };
    std::unique_lock lock(clock_.mutex_);
    if (key_) clock_.erase_locked(*key_);
    key_.reset();
    if (deadline <= clock_.now_) {
      // As a real timer does: a deadline that has passed fires without waiting for advance().
      lock.unlock();
      post();
      return;
    }
    key_ = clock_.add_locked(deadline, std::make_shared<Timer>(Timer{std::move(post)}));
  }
  void cancel() override {
    std::lock_guard lock(clock_.mutex_);
    if (key_) clock_.erase_locked(*key_);
    key_.reset();
  }

 private:
  ManualClock& clock_;
  Executor executor_;
  std::optional<TimerKey> key_;  // may name a timer that has fired already: erasing it is harmless
};

ManualClock::ManualClock(Runtime* runtime)
    : runtime_(runtime), now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(24)) {}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Task<void> ManualClock::sleep_until(time_point deadline) {
  if (deadline <= now()) co_return;
  std::pair<time_point, std::uint64_t> key{};
  co_await detail::park(
      [&](detail::WaiterPtr w) {
        std::unique_lock lock(mutex_);
        // Time may have moved since the unlocked test above; without this second look the sleeper
        // would stay parked until a later advance().
        if (deadline <= now_) {
          lock.unlock();
          w->wake();
          return;
        }
        auto wake = [w = std::move(w)] { w->wake(); };
        key = add_locked(deadline, std::make_shared<Timer>(Timer{std::move(wake)}));
      },
      [&](const detail::WaiterPtr&) {
        std::lock_guard lock(mutex_);
        erase_locked(key);
      });
}

std::unique_ptr<ClockTimer> ManualClock::make_timer(const Executor& executor) {
  return std::make_unique<CallbackTimer>(*this, executor);
}

ManualClock::TimerKey ManualClock::add_locked(time_point deadline, std::shared_ptr<Timer> timer) {
  // The sequence number keeps keys distinct, so timers sharing a deadline coexist and fire in the
  // order they were added.
  TimerKey key{deadline, next_seq_++};
  timers_.emplace(key, std::move(timer));
  changed_locked();
  return key;
}

void ManualClock::erase_locked(const TimerKey& key) {
  if (timers_.erase(key) > 0) changed_locked();
}

void ManualClock::changed_locked() {
  ++changes_;
  changed_.notify_all();
}

bool ManualClock::fire_one(time_point limit) {
  std::shared_ptr<Timer> due;
  {
    std::lock_guard lock(mutex_);
    if (timers_.empty() || timers_.begin()->first.first > limit) return false;
    auto it = timers_.begin();
    // Time steps to the timer's own deadline before it fires, so woken code does not see the final
    // target early; the maximum keeps time from going backwards.
    now_ = std::max(now_, it->first.first);
    due = std::move(it->second);
    timers_.erase(it);
    changed_locked();
  }
  due->fire();
  return true;
}

// Runs ready tasks first so that their sleeps are registered before the target is fixed. Timers
// added along the way count too: a task looping on 3 s sleeps, under a 10 s step, wakes at 3, 6
// and 9, and time then ends at 10. With no runtime, settling does nothing and timers just fire in
// order.
void ManualClock::advance(duration step) {
  auto settle = [this] {
    if (runtime_ != nullptr) runtime_->run_until_idle();
  };
  settle();
  time_point target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + step;
  }
  while (fire_one(target)) settle();
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, target);
  }
  settle();
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

bool ManualClock::wait_for_timers(const std::function<bool()>& holds, std::chrono::seconds guard) {
  const auto give_up = std::chrono::steady_clock::now() + guard;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      // The counter is read before the condition is tested, so a change made during the test ends
      // the wait below at once instead of being missed. The test itself runs unlocked because it
      // may call members that take this mutex.
      seen = changes_;
    }
    if (holds()) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, give_up, [&] { return changes_ != seen; })) {
      lock.unlock();
      // The guard time ran out with no change, so one last test decides the result.
      return holds();
    }
  }
}

Task<void> sleep(Clock& clock, Clock::duration d) { return clock.sleep_until(clock.now() + d); }

Error deadline_elapsed() { return Error(std::string(DEADLINE_ELAPSED), ErrorKind::Timeout); }

// A period of at least one clock unit keeps the division in tick() away from zero. The first tick
// is due at the start time, so it completes without waiting.
Interval::Interval(Clock& clock, Clock::duration period)
    : clock_(&clock), period_(std::max(period, Clock::duration(1))), start_(clock.now()), next_(start_) {}

Task<Clock::time_point> Interval::tick() {
  co_await clock_->sleep_until(next_);
  // Woken but cancelled meanwhile: the tick is not consumed.
  co_await detail::throw_if_cancelled();
  const auto at = next_;
  const auto now = clock_->now();
  // The next grid point after both this tick and the current time: missed ticks are skipped.
  const auto passed = (std::max(now, at) - start_) / period_;
  // With start 0 and period 10, a tick due at 10 but handled at 35 has 3 periods passed, so the
  // next is due at 40 and those at 20 and 30 are dropped; the call still returns 10.
  next_ = start_ + (passed + 1) * period_;
  co_return at;
}

Task<bool> sleep_or_shutdown(Clock& clock, const CancellationToken& token, Clock::duration pause) {
  auto won = co_await select_random(sleep(clock, pause), token.cancelled());
  // Index 0 is the sleep, so true means the pause ran its course and false means cancellation won.
  co_return won.index == 0;
}

}  // namespace ostrel::runtime
