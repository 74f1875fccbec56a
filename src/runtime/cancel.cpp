/*
 * Holds a token's flag, waiters and weak child links in one shared State. Cancelling sets the flag
 * under the lock, then wakes and recurses without it. Making a child tests the flag under that
 * same lock, so a child is either linked in time to be reached or born cancelled.
 */
#include "runtime/cancel.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/detail/waiter.hpp"

namespace ostrel::runtime {

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::deque<detail::WaiterPtr> waiters;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 16;

  void cancel() {
    std::deque<detail::WaiterPtr> woken;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load()) return;
      cancelled.store(true);
      woken = detail::take_waiters(waiters);
      kids = std::exchange(children, {});
    }
    detail::wake_all(woken);
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

Task<void> CancellationToken::cancelled() const {
  // This copy keeps the State alive while the coroutine is suspended, even if the token is
  // destroyed.
  auto st = state_;
  co_await detail::wait_then_take(
      st->mutex, st->waiters, [&] { return st->cancelled.load(); }, [] { return 0; });
}

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<State>();
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) {
    kid->cancelled.store(true);
  } else {
    auto& children = state_->children;
    // Dead children are swept only at a threshold that then doubles the survivors: 10 live ones of
    // 16 move it to 20.
    if (children.size() >= state_->prune_at) {
      std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->prune_at = std::max<std::size_t>(16, children.size() * 2);
    }
    children.push_back(kid);
  }
  return CancellationToken(std::move(kid));
}

}  // namespace ostrel::runtime
