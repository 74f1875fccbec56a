/*
 * Two channels between tasks, one for a single value and one for a queue of limited length, each
 * built on a state that both ends share and a mutex guards. A send stores its value and takes the
 * waiting tasks off their list under the lock, then wakes them after unlocking, so that they don't
 * run into a held mutex. The async calls go through wait_then_take with a condition and a take
 * step, which touch the state without locking it themselves. Dropping an end is recorded in the
 * state, and whoever waits at the other end is woken to see it. An end whose state_ is null counts
 * as closed.
 */
#pragma once
// Internal: template definitions of channel.hpp. Included at its end.

namespace ostrel::runtime {

namespace detail {
inline Error channel_closed() { return Error(std::string(CHANNEL_CLOSED), ErrorKind::Closed); }
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// One-shot

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;  // dropped, or has sent
  bool receiver_gone = false;
  bool taken = false;
  std::deque<detail::WaiterPtr> waiters;

  // A value sent earlier stays in the state, so the receiver still gets it; only a receiver with
  // nothing to take sees Closed.
  void drop_sender() {
    std::deque<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      sender_gone = true;
      woken = detail::take_waiters(waiters);
    }
    detail::wake_all(woken);
  }
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// Overwriting a sender that hasn't sent drops it: the old channel's receiver is woken and gets
// Closed.
template <class T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& other) noexcept {
  if (this != &other) {
    if (state_) state_->drop_sender();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
OneshotSender<T>::~OneshotSender() {
  if (state_) state_->drop_sender();
}

template <class T>
Status OneshotSender<T>::send(T value) {
  // The move leaves state_ null, so a second send gives Closed and the destructor doesn't drop the
  // sender again.
  auto st = std::move(state_);  // a sender sends once
  if (!st) return std::unexpected(detail::channel_closed());
  std::deque<detail::WaiterPtr> woken;
  bool delivered = false;
  {
    std::lock_guard lock(st->mutex);
    if (!st->receiver_gone) {
      st->value.emplace(std::move(value));
      delivered = true;
    }
    st->sender_gone = true;
    woken = detail::take_waiters(st->waiters);
  }
  detail::wake_all(woken);
  // Success means the value was stored, not that it was read: the receiver may still be dropped
  // with the value inside.
  if (!delivered) return std::unexpected(detail::channel_closed());
  return {};
}

template <class T>
bool OneshotSender<T>::receiver_alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->receiver_gone;
}

template <class T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) {
      // The lock must end before state_ is replaced, since that may free the state and its mutex.
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
OneshotReceiver<T>::~OneshotReceiver() {
  if (!state_) return;
  // Declared before the lock and so destroyed after it: T's destructor doesn't run with the mutex
  // held.
  std::optional<T> dropped;  // destroyed outside the lock
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  dropped = std::move(state_->value);
}

template <class T>
Task<Result<T>> OneshotReceiver<T>::recv() {
  // The copy keeps the mutex and the waiter list alive while this task is suspended, whatever
  // happens to the receiver.
  auto st = state_;
  if (!st) co_return std::unexpected(detail::channel_closed());
  auto awaited = co_await detail::wait_then_take(
      st->mutex, st->waiters, [&] { return st->value.has_value() || st->sender_gone || st->taken; },
      [&]() -> Result<T> {
        // The value is tested before anything else because send sets sender_gone along with it; no
        // value here means it was dropped unsent or already taken.
        if (!st->value) return std::unexpected(detail::channel_closed());
        st->taken = true;
        T v = std::move(*st->value);
        st->value.reset();
        return v;
      });
  co_return awaited;
}

// Empty both when nothing has been sent yet and when nothing can come any more; the caller can't
// tell the two apart.
template <class T>
std::optional<T> OneshotReceiver<T>::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->value) return std::nullopt;
  state_->taken = true;
  std::optional<T> v = std::move(state_->value);
  // A moved-from optional still holds a value, so without the reset a later receive would hand out
  // the emptied T.
  state_->value.reset();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Bounded

template <class T>
struct BoundedState {
  // A capacity of 0 becomes 1; with 0 the test for room could not succeed and senders would wait
  // until the receiver went.
  explicit BoundedState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable room;  // blocking senders wait here
  std::deque<T> queue;
  std::size_t capacity;
  // Live BoundedSender handles; each constructor that gets a state adds one and close() takes one
  // off.
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::deque<detail::WaiterPtr> receivers;  // the receiving task
  std::deque<detail::WaiterPtr> senders_waiting;  // async senders

  // Queues `value` under the lock; wakes the receiver. Call with room available.
  std::deque<detail::WaiterPtr> push(T&& value) {
    // The capacity isn't checked here. The caller wakes the returned waiters once it has unlocked.
    queue.push_back(std::move(value));
    return detail::take_waiters(receivers);
  }
  void sender_dropped() {
    std::deque<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      // Only the last sender ends the stream: with two, the first drop goes from 2 to 1 and wakes
      // nobody, the second reaches 0 and wakes the receiver.
      if (--senders == 0) woken = detail::take_waiters(receivers);
    }
    detail::wake_all(woken);
  }
  void receiver_dropped() {
    std::deque<T> dropped;
    std::deque<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      receiver_gone = true;
      // Unread values are moved out so that they are destroyed after the lock is released.
      dropped = std::move(queue);
      queue.clear();
      woken = detail::take_waiters(senders_waiting);
    }
    room.notify_all();
    detail::wake_all(woken);
  }
  // After a value was taken: one slot is free.
  std::deque<detail::WaiterPtr> freed() {
    // A blocked thread and async senders may both be woken for this one slot. Whoever locks first
    // fills it; a thread that lost finds no room in its wait condition and sleeps again.
    room.notify_one();
    return detail::take_waiters(senders_waiting);
  }
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto st = std::make_shared<BoundedState<T>>(capacity);
  return {BoundedSender<T>(st), BoundedReceiver<T>(st)};
}

template <class T>
BoundedSender<T>::BoundedSender(std::shared_ptr<BoundedState<T>> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

template <class T>
BoundedSender<T>::BoundedSender(const BoundedSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

// The parameter already carries its own count, so taking its state changes nothing. Assigning a
// lone sender to itself goes 1, 2 for the copy, then 1 after close(), and the channel stays open.
template <class T>
BoundedSender<T>& BoundedSender<T>::operator=(BoundedSender other) noexcept {
  close();
  state_ = std::move(other.state_);
  return *this;
}

template <class T>
BoundedSender<T>::~BoundedSender() {
  close();
}

template <class T>
void BoundedSender<T>::close() {
  // Moving state_ out makes a second close, or the destructor after a close, do nothing, so a
  // handle is counted off once.
  if (auto st = std::move(state_)) st->sender_dropped();
}

template <class T>
Status BoundedSender<T>::blocking_send(T value) {
  if (!state_) return std::unexpected(detail::channel_closed());
  // Blocking here could stall the very thread that has to run the receiver and make room.
  if (detail::on_task_thread()) {
    return std::unexpected(Error("blocking_send called from a thread that runs tasks", ErrorKind::Invalid));
  }
  auto& st = *state_;
  std::deque<detail::WaiterPtr> woken;
  {
    std::unique_lock lock(st.mutex);
    st.room.wait(lock, [&] { return st.receiver_gone || st.queue.size() < st.capacity; });
    // Tested after the wait because a dropped receiver leaves the queue empty, which looks like
    // room.
    if (st.receiver_gone) return std::unexpected(detail::channel_closed());
    woken = st.push(std::move(value));
  }
  detail::wake_all(woken);
  return {};
}

template <class T>
Status BoundedSender<T>::try_send(T value) {
  if (!state_) return std::unexpected(detail::channel_closed());
  auto& st = *state_;
  std::deque<detail::WaiterPtr> woken;
  {
    std::lock_guard lock(st.mutex);
    if (st.receiver_gone) return std::unexpected(detail::channel_closed());
    if (st.queue.size() >= st.capacity) return fail("channel full");
    woken = st.push(std::move(value));
  }
  detail::wake_all(woken);
  return {};
}

template <class T>
Task<Status> BoundedSender<T>::send(T value) {
  auto st = state_;
  if (!st) co_return std::unexpected(detail::channel_closed());
  auto woken = co_await detail::wait_then_take(
      st->mutex, st->senders_waiting, [&] { return st->receiver_gone || st->queue.size() < st->capacity; },
      [&]() -> std::optional<std::deque<detail::WaiterPtr>> {
        // Empty means closed. A successful push gives a list of waiters even when that list has no
        // entries, so the two can't be confused.
        if (st->receiver_gone) return std::nullopt;
        return st->push(std::move(value));
      });
  if (!woken) co_return std::unexpected(detail::channel_closed());
  detail::wake_all(*woken);
  co_return Status{};
}

template <class T>
bool BoundedSender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone;
}

template <class T>
BoundedReceiver<T>& BoundedReceiver<T>::operator=(BoundedReceiver&& other) noexcept {
  // Without this test a self-move would close the channel and lose it.
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
BoundedReceiver<T>::~BoundedReceiver() {
  close();
}

template <class T>
void BoundedReceiver<T>::close() {
  if (auto st = std::move(state_)) st->receiver_dropped();
}

template <class T>
Task<std::optional<T>> BoundedReceiver<T>::recv() {
  auto st = state_;
  if (!st) co_return std::nullopt;
  // Filled by the take step but woken only after wait_then_take has returned.
  std::deque<detail::WaiterPtr> woken;
  auto v = co_await detail::wait_then_take(
      st->mutex, st->receivers, [&] { return !st->queue.empty() || st->senders == 0; },
      [&]() -> std::optional<T> {
        // Ready with an empty queue means no sender is left. Queued values come first: with two
        // queued and all senders gone, two calls give them and the third gives nullopt.
        if (st->queue.empty()) return std::nullopt;
        std::optional<T> out(std::move(st->queue.front()));
        st->queue.pop_front();
        woken = st->freed();
        return out;
      });
  detail::wake_all(woken);
  co_return v;
}

template <class T>
std::optional<T> BoundedReceiver<T>::try_recv() {
  if (!state_) return std::nullopt;
  std::deque<detail::WaiterPtr> woken;
  std::optional<T> out;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    out.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    woken = state_->freed();
  }
  detail::wake_all(woken);
  return out;
}

}  // namespace ostrel::runtime
