#pragma once
// Internal: parking a coroutine until another thread wakes it. Every waiting primitive of this
// layer is built on park().
//
// A Waiter is woken at most once: by the primitive (wake(), from any thread, with no lock of the
// waiter's held) or by the cancellation of the waiting task. Whichever claims it first decides;
// the other does nothing. The completion always runs on the waiting task's executor (its strand),
// posted, never inline in the waker. Primitives treat a wake as "look again": the resumed task
// re-checks the primitive's state under its lock, so a task that was woken but cancelled before
// it resumed consumes nothing.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <memory>
#include <system_error>
#include <utility>

namespace ostrel::runtime::detail {

class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// Every parked task of one io_context, so that shutting the context down destroys them as Asio
// destroys its own pending operations. Without it a task parked on a primitive that its own
// frame owns (a channel end, a token) would keep itself alive for ever.
//
// It also counts the wake-ups under way. A wake-up from a thread outside the runtime (a
// blocking-pool job, another thread's loop, a plain thread) posts into the context; the woken
// task can run, finish and let its runtime be destroyed before that post has returned. The
// context's shut-down refuses new wake-ups and waits for those under way before anything of the
// context is freed.
class ParkedTasks {
 public:
  struct Core {
    std::mutex mutex;
    std::condition_variable idle;  // `waking` fell to 0
    bool closed = false;
    std::size_t waking = 0;
    std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> parked;
  };

  // The registry of the context behind `executor`.
  static std::shared_ptr<Core> of(const asio::any_io_executor& executor);
  static void add(Core& core, const WaiterPtr& w) {
    std::lock_guard lock(core.mutex);
    if (!core.closed) core.parked.emplace(w.get(), w);
  }
  static void remove(Core& core, const Waiter* w) {
    std::lock_guard lock(core.mutex);
    core.parked.erase(w);
  }

  // A wake-up under way, for as long as it lives; admitted() is false once the context shuts
  // down (its tasks are being dropped, nothing may be posted to it).
  class Waking {
   public:
    explicit Waking(Core& core) : core_(core) {
      std::lock_guard lock(core_.mutex);
      admitted_ = !core_.closed;
      if (admitted_) ++core_.waking;
    }
    ~Waking() {
      if (!admitted_) return;
      std::lock_guard lock(core_.mutex);
      if (--core_.waking == 0) core_.idle.notify_all();
    }
    Waking(const Waking&) = delete;
    Waking& operator=(const Waking&) = delete;
    bool admitted() const { return admitted_; }

   private:
    Core& core_;
    bool admitted_ = false;
  };
};

class Waiter {
 public:
  explicit Waiter(std::shared_ptr<ParkedTasks::Core> registry) : registry_(std::move(registry)) {}
  virtual ~Waiter() { ParkedTasks::remove(*registry_, this); }
  // Wakes the waiter; false when it had already been woken or cancelled, or when its context is
  // shutting down (the task is dropped, not resumed).
  bool wake() {
    ParkedTasks::Waking waking(*registry_);
    if (!waking.admitted() || !claim()) return false;
    deliver({});
    return true;
  }
  bool claim() { return !done_.exchange(true, std::memory_order_acq_rel); }
  // Posts the completion to the task's executor. Afterwards the waiter holds nothing of the
  // context (its handler and executor went with the post), so whichever thread drops the last
  // reference to it may do so at any time, even after the runtime is gone.
  virtual void deliver(std::error_code ec) = 0;
  // Shut-down: drops the parked task without resuming it (its frames are destroyed here).
  virtual void abandon() = 0;

 protected:
  const std::shared_ptr<ParkedTasks::Core>& registry() const { return registry_; }

 private:
  std::atomic<bool> done_{false};
  std::shared_ptr<ParkedTasks::Core> registry_;
};

template <class Handler>
class HandlerWaiter final : public Waiter, public std::enable_shared_from_this<HandlerWaiter<Handler>> {
 public:
  explicit HandlerWaiter(Handler handler)
      : Waiter(ParkedTasks::of(asio::get_associated_executor(handler))),
        handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(*handler_),
                               asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(*handler_)) {}

  Handler& handler() { return *handler_; }
  asio::cancellation_slot& slot() { return slot_; }
  void enrol() { ParkedTasks::add(*registry(), this->shared_from_this()); }

  void deliver(std::error_code ec) override {
    // Claimed: shut-down no longer needs to find it, Asio owns the posted handler from here.
    ParkedTasks::remove(*registry(), this);
    auto executor = std::move(*executor_);
    executor_.reset();
    asio::post(executor, [handler = std::move(*handler_), slot = slot_, ec]() mutable {
      // On the task's own executor: safe to touch its cancellation slot here.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
    handler_.reset();
  }

  void abandon() override {
    if (!claim()) return;
    std::optional<Handler> dropped = std::move(handler_);
    handler_.reset();
    dropped.reset();
    executor_.reset();  // no longer counts as work of a context that is going away
  }

 private:
  std::optional<Handler> handler_;
  std::optional<asio::any_io_executor> executor_;
  asio::cancellation_slot slot_;
};

template <class Delist>
struct CancelWaiter {
  std::weak_ptr<Waiter> waiter;
  Delist delist;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto w = waiter.lock();
    if (!w || !w->claim()) return;
    delist(w);
    w->deliver(asio::error::operation_aborted);
  }
};

template <class OnCancel>
struct ForwardCancel {
  OnCancel on_cancel;
  void operator()(asio::cancellation_type type) {
    if (type != asio::cancellation_type::none) on_cancel();
  }
};

// Suspends the calling task. `enlist(WaiterPtr)` runs at once, on the task's thread: it must
// either store the waiter where the waking side finds it or wake it (when the state it waits for
// is already there). `delist(const WaiterPtr&)` runs if the task is cancelled first, to remove
// it again; afterwards the task throws operation_aborted. Both take the primitive's own lock.
template <class Enlist, class Delist>
asio::awaitable<void> park(Enlist enlist, Delist delist) {
  auto initiate = [enlist = std::move(enlist), delist = std::move(delist)](auto handler) mutable {
    using H = decltype(handler);
    auto w = std::make_shared<HandlerWaiter<H>>(std::move(handler));
    w->enrol();
    if (w->slot().is_connected()) {
      w->slot().template emplace<CancelWaiter<Delist>>(std::weak_ptr<Waiter>(w), std::move(delist));
    }
    enlist(WaiterPtr(w));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

// As park(), but a cancellation does not end the wait: it only calls `on_cancel()` (on the
// task's thread) and the task stays parked until it is woken. For waits that must not return
// before what they wait for has finished (select waiting for its branches).
template <class Enlist, class OnCancel>
asio::awaitable<void> park_shielded(Enlist enlist, OnCancel on_cancel) {
  auto initiate = [enlist = std::move(enlist), on_cancel = std::move(on_cancel)](auto handler) mutable {
    using H = decltype(handler);
    auto w = std::make_shared<HandlerWaiter<H>>(std::move(handler));
    w->enrol();
    if (w->slot().is_connected()) {
      w->slot().template emplace<ForwardCancel<OnCancel>>(std::move(on_cancel));
    }
    enlist(WaiterPtr(w));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

// Throws operation_aborted when the calling task has been cancelled. Primitives call it after a
// wake and before they consume anything.
inline asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

// Wakes every waiter of `list` (taken out of the primitive under its lock beforehand).
template <class List>
void wake_all(List& list) {
  for (auto& w : list) w->wake();
}

// Takes every waiter out of `waiters` (call it under the primitive's lock) for wake_all.
inline std::deque<WaiterPtr> take_waiters(std::deque<WaiterPtr>& waiters) {
  return std::exchange(waiters, {});
}

inline void erase_waiter(std::deque<WaiterPtr>& waiters, const WaiterPtr& w) {
  auto it = std::find(waiters.begin(), waiters.end(), w);
  if (it != waiters.end()) waiters.erase(it);
}

// The common wait of the primitives: waits until `ready()` holds, then gives `take()`. Both run
// under `mutex`; `waiters` is the primitive's list that its state changes wake (all of it, so a
// woken task that was cancelled meanwhile cannot swallow a wake-up meant for another).
// Cancel-safe: take() runs only in a task that is not cancelled, with no suspension between it
// and the return, so a cancelled wait consumes nothing.
template <class Ready, class Take>
auto wait_then_take(std::mutex& mutex, std::deque<WaiterPtr>& waiters, Ready ready, Take take)
    -> asio::awaitable<decltype(take())> {
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (ready()) co_return take();
    }
    co_await park(
        [&](WaiterPtr w) {
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            w->wake();
          } else {
            waiters.push_back(std::move(w));
          }
        },
        [&](const WaiterPtr& w) {
          std::lock_guard lock(mutex);
          erase_waiter(waiters, w);
        });
    co_await throw_if_cancelled();
  }
}

}  // namespace ostrel::runtime::detail
