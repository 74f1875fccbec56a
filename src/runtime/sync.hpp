#pragma once
// Task synchronisation: Notify, Broadcast, SetOnce, Semaphore with owned permits, AsyncMutex.
//
// None of these blocks a thread: waiting suspends the task. All members may be called from any
// thread. An object must outlive the waits on it, except where a class says otherwise.
// Awaiting tasks that are cancelled throw operation_aborted, as Asio operations do.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/detail/waiter.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::runtime {

// A wake-up signal with one stored permit. notify_one() wakes one waiting task; when none is
// waiting it stores the wake-up, and the next notified() completes at once. Several signals
// while nobody waits count as one.
// Cancel-safe: a notified() that loses a select does not consume the stored wake-up.
class Notify {
 public:
  void notify_one();
  Task<void> notified();

 private:
  std::mutex mutex_;
  bool stored_ = false;
  std::deque<detail::WaiterPtr> waiters_;
};

// A signal for every task that waits on it. Each notify_all() raises a count; notified(seen)
// completes once the count is past `seen`. A task reads count() together with the state it
// watches, then waits with that value: a signal between the two is not missed.
// Cancel-safe: a wait consumes nothing.
class Broadcast {
 public:
  void notify_all();
  std::uint64_t count() const;
  Task<void> notified(std::uint64_t seen);

 private:
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::deque<detail::WaiterPtr> waiters_;
};

// A cell that takes a value once and keeps it for its whole life.
// Cancel-safe: wait() consumes nothing.
template <class T>
class SetOnce {
 public:
  // Stores `value` unless the cell already holds one (or another thread is storing one at this
  // moment); false when the value was refused (it is dropped).
  bool set(T value);
  // The value, or null while unset. The pointer stays valid for the cell's life.
  const T* get() const;
  bool is_set() const { return get() != nullptr; }
  // Completes once the cell holds a value; gives it.
  Task<const T*> wait();

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool setting_ = false;
  std::deque<detail::WaiterPtr> waiters_;
};

class Semaphore;

// One permit of a Semaphore, returned when the Permit is destroyed. Move-only; may move into
// another task. Keeps the semaphore's state alive, so it may outlive the Semaphore object.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Returns the permit now; the Permit becomes empty.
  void release();
  bool valid() const { return state_ != nullptr; }

  struct State;  // detail
  explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// A counting semaphore. Awaited acquires are served first come, first served; a returned permit
// goes straight to the oldest waiter. try_acquire never waits and never jumps the queue.
// Cancel-safe: an acquire that loses a select (or whose task is aborted) gives back the permit
// it may have been handed, which goes to the next waiter.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  std::optional<Permit> try_acquire();
  Task<Permit> acquire();
  // Permits free at this moment.
  std::size_t available() const;

 private:
  std::shared_ptr<Permit::State> state_;
};

// A mutual-exclusion lock that is held across co_await (a std::mutex never is). FIFO.
// Cancel-safe as Semaphore::acquire. The Guard unlocks on destruction; it may outlive the
// AsyncMutex object.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    bool owns_lock() const { return permit_.valid(); }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(Permit permit) : permit_(std::move(permit)) {}
    Permit permit_;
  };

  AsyncMutex() : semaphore_(1) {}
  std::optional<Guard> try_lock();
  Task<Guard> lock();

 private:
  Semaphore semaphore_;
};

}  // namespace ostrel::runtime

// ---------------------------------------------------------------------------------------------
// SetOnce, defined here because it is a template.

namespace ostrel::runtime {

template <class T>
bool SetOnce<T>::set(T value) {
  {
    std::lock_guard lock(mutex_);
    if (value_.has_value() || setting_) return false;
    setting_ = true;
  }
  // The value is built outside the lock (its move may be costly); concurrent sets are refused.
  std::optional<T> staged(std::move(value));
  std::deque<detail::WaiterPtr> woken;
  {
    std::lock_guard lock(mutex_);
    value_ = std::move(staged);
    setting_ = false;
    woken = detail::take_waiters(waiters_);
  }
  detail::wake_all(woken);
  return true;
}

template <class T>
const T* SetOnce<T>::get() const {
  std::lock_guard lock(mutex_);
  return value_.has_value() ? &*value_ : nullptr;
}

template <class T>
Task<const T*> SetOnce<T>::wait() {
  auto awaited = co_await detail::wait_then_take(
      mutex_, waiters_, [this] { return value_.has_value(); }, [this]() -> const T* { return &*value_; });
  co_return awaited;
}

}  // namespace ostrel::runtime
