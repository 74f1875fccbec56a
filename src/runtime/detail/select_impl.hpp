#pragma once
// Internal: the select implementation. Included at the end of select.hpp.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <tuple>

#include "runtime/detail/waiter.hpp"

namespace ostrel::runtime::detail {

// A fresh random order of 0..n-1 (thread-local generator, seeded once per thread).
void random_order(std::size_t* order, std::size_t n);

template <class... T>
struct SelectState : std::enable_shared_from_this<SelectState<T...>> {
  static constexpr std::size_t N = sizeof...(T);
  using Value = std::variant<typename BranchValue<T>::type...>;

  // Runs on the branches' strand, at the moment a branch finished: the first one wins and the
  // others are told to stop.
  template <std::size_t I, class V>
  void decide(V&& value) {
    if (!claim(I)) return;
    value_.emplace(std::in_place_index<I>, std::forward<V>(value));
    cancel_others(I);
  }
  void decide_error(std::size_t i, std::exception_ptr e) {
    if (!claim(i)) return;
    error_ = e;
    cancel_others(i);
  }
  bool decided() {
    std::lock_guard lock(mutex_);
    return winner_.has_value();
  }
  // One branch has ended (or was never started).
  void branch_done() {
    std::deque<WaiterPtr> woken;
    {
      std::lock_guard lock(mutex_);
      if (--remaining_ == 0) woken = take_waiters(parent_);
    }
    wake_all(woken);
  }
  // On the strand, when the parent task is cancelled: stop every branch still running.
  void cancel_all() {
    for (std::size_t j = 0; j < N; ++j) signals_[j].emit(asio::cancellation_type::terminal);
  }

  Task<Selected<T...>> wait_all() {
    auto enlist = [this](WaiterPtr w) {
      std::unique_lock lock(mutex_);
      if (remaining_ == 0) {
        lock.unlock();
        w->wake();
      } else {
        parent_.push_back(std::move(w));
      }
    };
    // The posted stop may run after the select has ended: it keeps the state alive. (Named, not
    // written in the co_await: GCC 12 would destroy its capture twice.)
    auto stop = [self = this->shared_from_this()] {
      asio::post(*self->strand_, [self] { self->cancel_all(); });
    };
    co_await park_shielded(std::move(enlist), std::move(stop));
    // Every branch has ended: nothing touches this state any more but us.
    co_await throw_if_cancelled();
    if (error_) std::rethrow_exception(error_);
    co_return Selected<T...>{*winner_, std::move(*value_)};
  }

  std::array<asio::cancellation_signal, N> signals_;  // touched only on the strand
  std::optional<asio::strand<Executor>> strand_;

 private:
  bool claim(std::size_t i) {
    std::lock_guard lock(mutex_);
    if (winner_) return false;
    winner_ = i;
    return true;
  }
  void cancel_others(std::size_t i) {
    for (std::size_t j = 0; j < N; ++j) {
      if (j != i) signals_[j].emit(asio::cancellation_type::terminal);
    }
  }

  std::mutex mutex_;
  std::optional<std::size_t> winner_;
  std::optional<Value> value_;
  std::exception_ptr error_;
  std::size_t remaining_ = N;
  std::deque<WaiterPtr> parent_;
};

template <std::size_t I, class S, class U>
Task<void> run_branch(S* s, Task<U> branch) {
  try {
    if constexpr (std::is_void_v<U>) {
      co_await std::move(branch);
      s->template decide<I>(std::monostate{});
    } else {
      s->template decide<I>(co_await std::move(branch));
    }
  } catch (...) {
    s->decide_error(I, std::current_exception());
  }
}

template <std::size_t I, class S, class Tuple>
void start_branch(S* s, const asio::strand<Executor>& strand, Tuple& branches) {
  asio::co_spawn(strand, run_branch<I>(s, std::move(std::get<I>(branches))),
                 asio::bind_cancellation_slot(s->signals_[I].slot(), [s](std::exception_ptr) { s->branch_done(); }));
}

template <class S, class Tuple, std::size_t... I>
void start_branches(S* s, const asio::strand<Executor>& strand, Tuple& branches, const std::size_t* order,
                    std::index_sequence<I...>) {
  for (std::size_t k = 0; k < sizeof...(I); ++k) {
    const std::size_t i = order[k];
    if (s->decided()) {
      s->branch_done();  // a branch already won: the rest never start
    } else {
      ((i == I ? start_branch<I>(s, strand, branches) : void()), ...);
    }
  }
}

template <class... T>
Task<Selected<T...>> select_in_order(bool random, Task<T>... branches) {
  static_assert(sizeof...(T) > 0, "select needs at least one branch");
  using S = SelectState<T...>;
  co_await throw_if_cancelled();  // nothing may be started for a task that is already cancelled
  auto state = std::make_shared<S>();
  auto executor = co_await asio::this_coro::executor;
  // A task spawned here already runs on a strand of its own: the branches share it.
  if (const auto* own = strand_of(executor)) {
    state->strand_.emplace(*own);
  } else {
    state->strand_.emplace(asio::make_strand(executor));
  }
  const auto& strand = *state->strand_;
  std::array<std::size_t, sizeof...(T)> order;
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (random) random_order(order.data(), order.size());
  auto tuple = std::make_tuple(std::move(branches)...);
  S* s = state.get();
  // Start them from the strand, so a branch that finishes at once is decided before the next
  // one is looked at.
  asio::post(strand, [s, strand, &tuple, order] {
    start_branches(s, strand, tuple, order.data(), std::index_sequence_for<T...>{});
  });
  auto awaited = co_await s->wait_all();
  co_return awaited;
}

}  // namespace ostrel::runtime::detail

namespace ostrel::runtime {

template <class... T>
Task<Selected<T...>> select_random(Task<T>... branches) {
  return detail::select_in_order<T...>(true, std::move(branches)...);
}

template <class... T>
Task<Selected<T...>> select_biased(Task<T>... branches) {
  return detail::select_in_order<T...>(false, std::move(branches)...);
}

}  // namespace ostrel::runtime
