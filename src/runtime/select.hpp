#pragma once
// Waiting for the first of several awaitables.
//
//   auto won = co_await select_random(core->greet.notified(), ticker.tick(), token.cancelled());
//   switch (won.index) { case 0: ...; case 1: auto at = won.get<1>(); ... }
//
// The branches run concurrently on one strand (the awaiting task's own), so at most one of them makes
// progress at a time and the choice of the winner is made the moment a branch finishes. Once one
// has won, the others are cancelled, and select returns only after every branch has ended, so a
// branch may refer to the caller's locals (a buffer) and a loser has released what it held
// (permits, locks) before select returns. A branch that lost but finished anyway (it was
// already done when the cancel came) has its value dropped: that is why the primitives of this
// layer consume nothing once their task is cancelled (each documents its own cancel-safety).
//
// A branch that is ready without suspending finishes at once: select_biased tries the branches
// in the order listed, so the first ready one wins; select_random tries them in a new random
// order on every call, so no branch has priority and two that are always ready are served
// evenly. If the winning branch threw, select rethrows its exception; losers' exceptions
// (operation_aborted, mostly) are dropped.

#include <cstddef>
#include <variant>

#include "runtime/runtime.hpp"

namespace ostrel::runtime {

namespace detail {
template <class T>
struct BranchValue {
  using type = T;
};
template <>
struct BranchValue<void> {
  using type = std::monostate;
};
}  // namespace detail

// Which branch won (its index in the argument list) and its value (std::monostate for void).
template <class... T>
struct Selected {
  std::size_t index = 0;
  std::variant<typename detail::BranchValue<T>::type...> value;

  template <std::size_t I>
  auto& get() {
    return std::get<I>(value);
  }
};

template <class... T>
Task<Selected<T...>> select_random(Task<T>... branches);

template <class... T>
Task<Selected<T...>> select_biased(Task<T>... branches);

}  // namespace ostrel::runtime

#include "runtime/detail/select_impl.hpp"
