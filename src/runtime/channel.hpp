#pragma once
// Channels between tasks and threads: the one-shot channel and the bounded channel.
//
// Each end is a move-only handle over shared state, so either end may be dropped at any time and
// the other sees it. Every member may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "runtime/detail/waiter.hpp"
#include "runtime/task.hpp"

namespace ostrel::runtime {

// Message (kind Closed) of a send whose receiver is gone and of a one-shot receive whose sender
// was dropped without sending.
inline constexpr std::string_view CHANNEL_CLOSED = "channel closed";

// ---------------------------------------------------------------------------------------------
// One-shot: one value from one sender to one receiver.

template <class T>
struct OneshotState;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept;
  ~OneshotSender();

  // Hands `value` to the receiver. Fails with CHANNEL_CLOSED when the receiver is gone (or a
  // value was already sent through this sender); the value is then dropped.
  Status send(T value);
  // False once the receiver has been dropped.
  bool receiver_alive() const;
  bool valid() const { return state_ != nullptr; }

  explicit OneshotSender(std::shared_ptr<OneshotState<T>> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept;
  ~OneshotReceiver();

  // Waits for the value; fails with CHANNEL_CLOSED (kind Closed) when the sender was dropped
  // without sending, or once the value was already taken. Cancel-safe: a recv that loses a
  // select leaves the value in the channel for the next recv.
  Task<Result<T>> recv();
  // The value if it has arrived; nullopt otherwise (also when closed).
  std::optional<T> try_recv();
  bool valid() const { return state_ != nullptr; }

  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// ---------------------------------------------------------------------------------------------
// Bounded: a queue of up to `capacity` values, many senders (the Sender is copyable), one
// receiver. Senders wait while the queue is full.

template <class T>
struct BoundedState;

template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  BoundedSender(const BoundedSender& other);
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept;
  ~BoundedSender();

  // Blocks the calling thread while the queue is full. For blocking-pool jobs (and other plain
  // threads) only: on a thread that runs tasks it fails at once with kind Invalid. Fails with
  // CHANNEL_CLOSED once the receiver is dropped (also while blocked); the value is then dropped.
  Status blocking_send(T value);
  // As blocking_send, suspending the task instead. Not cancel-safe in the sense that a
  // cancelled send drops its value (nothing is queued).
  Task<Status> send(T value);
  // Queues `value` if there is room; fails with CHANNEL_CLOSED when closed, or with kind User
  // "channel full" (value dropped) when full.
  Status try_send(T value);
  // True once the receiver is dropped.
  bool is_closed() const;
  // Drops this sender now (as the destructor does).
  void close();

  explicit BoundedSender(std::shared_ptr<BoundedState<T>> state);

 private:
  std::shared_ptr<BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& other) noexcept;
  ~BoundedReceiver();

  // The next value in send order; nullopt once every sender is dropped and the queue is empty.
  // Cancel-safe: a recv that loses a select takes nothing from the queue.
  Task<std::optional<T>> recv();
  std::optional<T> try_recv();
  // Drops the receiving side now: queued values are dropped and every send fails from here on.
  void close();

  explicit BoundedReceiver(std::shared_ptr<BoundedState<T>> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<BoundedState<T>> state_;
};

// `capacity` of at least 1.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity);

}  // namespace ostrel::runtime

#include "runtime/detail/channel_impl.hpp"
