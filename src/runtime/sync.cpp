#include "runtime/sync.hpp"

namespace ostrel::runtime {

// ---------------------------------------------------------------------------------------------
// Notify

void Notify::notify_one() {
  std::deque<detail::WaiterPtr> woken;
  {
    std::lock_guard lock(mutex_);
    stored_ = true;
    // Every waiter looks again; the first to resume takes the wake-up, the others wait on.
    woken = detail::take_waiters(waiters_);
  }
  detail::wake_all(woken);
}

Task<void> Notify::notified() {
  co_await detail::wait_then_take(
      mutex_, waiters_, [this] { return stored_; }, [this] { return std::exchange(stored_, false); });
}

// ---------------------------------------------------------------------------------------------
// Broadcast

void Broadcast::notify_all() {
  std::deque<detail::WaiterPtr> woken;
  {
    std::lock_guard lock(mutex_);
    ++count_;
    woken = detail::take_waiters(waiters_);
  }
  detail::wake_all(woken);
}

std::uint64_t Broadcast::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

Task<void> Broadcast::notified(std::uint64_t seen) {
  co_await detail::wait_then_take(
      mutex_, waiters_, [this, seen] { return count_ > seen; }, [] {});
}

// ---------------------------------------------------------------------------------------------
// Semaphore and Permit

struct Permit::State {
  // A queued acquire. `granted` is set, under the lock, when a returned permit was handed to it.
  struct Pending {
    detail::WaiterPtr waiter;
    bool granted = false;
  };

  explicit State(std::size_t n) : permits(n) {}

  // Returns one permit: to the oldest waiter if there is one, else to the pool.
  void give_back() {
    for (;;) {
      std::shared_ptr<Pending> next;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
          ++permits;
          return;
        }
        next = std::move(queue.front());
        queue.pop_front();
        next->granted = true;
      }
      // A waiter cancelled at this very moment cannot take it: try the next one.
      if (next->waiter->wake()) return;
    }
  }

  std::mutex mutex;
  std::size_t permits;
  std::deque<std::shared_ptr<Pending>> queue;
};

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() {
  if (auto st = std::move(state_)) st->give_back();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<Permit::State>(permits)) {}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->permits == 0 || !state_->queue.empty()) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

Task<Permit> Semaphore::acquire() {
  auto st = state_;
  if (auto permit = try_acquire()) co_return std::move(*permit);
  auto pending = std::make_shared<Permit::State::Pending>();
  co_await detail::park(
      [&](detail::WaiterPtr w) {
        std::unique_lock lock(st->mutex);
        if (st->permits > 0 && st->queue.empty()) {
          --st->permits;
          pending->granted = true;
          lock.unlock();
          w->wake();
          return;
        }
        pending->waiter = std::move(w);
        st->queue.push_back(pending);
      },
      [&](const detail::WaiterPtr&) {
        // Cancelled before a permit was handed over: leave the queue. One handed over meanwhile
        // is passed on by give_back, which sees the failed wake.
        std::lock_guard lock(st->mutex);
        auto it = std::find(st->queue.begin(), st->queue.end(), pending);
        if (it != st->queue.end()) st->queue.erase(it);
      });
  // Woken: the permit is ours. If the task was cancelled meanwhile, it goes back at once.
  Permit permit(st);
  co_await detail::throw_if_cancelled();
  co_return permit;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

// ---------------------------------------------------------------------------------------------
// AsyncMutex

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto permit = semaphore_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

Task<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await semaphore_.acquire()); }

}  // namespace ostrel::runtime
