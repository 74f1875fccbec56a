#pragma once
// Internal: tasks waiting for a condition on state that the endpoint's mutex guards.
//
// wait_until(mutex, list, pred) checks `pred` under the mutex and, when it does not hold, parks
// the task in `list` in the same hold, so a wake that happens right after cannot be lost. The
// code that changes the state calls list.wake_all() while it holds the mutex; the woken tasks
// resume through their own executors, never inside the caller. A cancelled wait (the Asio
// cancellation slot of the awaiting operation) leaves the list and resumes with operation_aborted.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel::p2p::detail {

class WaitList {
 public:
  struct Entry {
    std::move_only_function<void(asio::error_code)> complete;  // empty once completed
  };

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() { wake_all(); }

  // Under the mutex.
  void wake_all() {
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& entry : entries) {
      if (entry->complete) std::exchange(entry->complete, nullptr)(asio::error_code{});
    }
  }
  bool empty() const { return entries_.empty(); }

  // Under the mutex.
  template <class Handler>
  void park(Handler handler, const std::shared_ptr<std::mutex>& mutex) {
    auto entry = std::make_shared<Entry>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    entry->complete = [handler = std::move(handler), executor, slot](asio::error_code ec) mutable {
      asio::post(executor, [handler = std::move(handler), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        handler(ec);
      });
    };
    if (slot.is_connected()) {
      slot.assign([mutex, weak = std::weak_ptr<Entry>(entry)](asio::cancellation_type) {
        std::lock_guard lock(*mutex);
        auto entry = weak.lock();
        if (entry && entry->complete) std::exchange(entry->complete, nullptr)(asio::error::operation_aborted);
      });
    }
    std::erase_if(entries_, [](const auto& e) { return !e->complete; });
    entries_.push_back(std::move(entry));
  }

 private:
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Throws operation_aborted when the calling task has been cancelled.
inline asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

// Resumes once `pred()` holds (checked under `*mutex`, also at every wake). Throws
// asio::system_error(operation_aborted) when cancelled, also when the cancel came after the wake
// (both in the same turn, the wait resumes normally): the caller takes what it waited for as soon
// as this returns, and a cancelled wait must leave it there.
template <class Pred>
asio::awaitable<void> wait_until(const std::shared_ptr<std::mutex>& mutex, WaitList& list, Pred pred) {
  for (;;) {
    bool ready = false;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code)>(
        [&](auto handler) {
          std::unique_lock lock(*mutex);
          if (pred()) {
            ready = true;
            lock.unlock();
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler)]() mutable { handler(asio::error_code{}); });
            return;
          }
          list.park(std::move(handler), mutex);
        },
        asio::use_awaitable);
    co_await throw_if_cancelled();
    if (ready) co_return;
    // Woken: check again; the state may have changed back before this task ran.
    std::lock_guard lock(*mutex);
    if (pred()) co_return;
  }
}

}  // namespace ostrel::p2p::detail
