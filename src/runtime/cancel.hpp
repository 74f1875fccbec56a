#pragma once
// Cancellation tokens: a shared flag that owners set once and tasks watch.
//
// A token is a cheap shared handle (copies watch the same flag). Every member may be called from
// any thread. Cancelling is idempotent and reaches, at once, every child made from the token and
// every task awaiting cancelled(). A child is cancelled with its parent, never the reverse.

#include <memory>

#include "runtime/runtime.hpp"

namespace ostrel::runtime {

class CancellationToken {
 public:
  // A new token, not cancelled, with no parent.
  CancellationToken();

  // Sets the flag and wakes every waiter, then cancels every live child. Idempotent.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once when it already is). Cancel-safe: it
  // consumes nothing, so it may lose any number of selects.
  Task<void> cancelled() const;

  // A new token cancelled whenever this one is (at once if this one already is); cancelling the
  // child leaves this token alone. The parent holds its children weakly.
  CancellationToken child() const;

  // True when both handles watch the same flag.
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

  struct State;  // detail

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels its token when it goes out of scope, on every path (a guard over a clone of the token
// it is given). Move-only; disarm() lets the token live on uncancelled.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancellationToken token) : token_(std::move(token)) {}
  ~CancelOnExit() {
    if (armed_) token_.cancel();
  }
  CancelOnExit(CancelOnExit&& other) noexcept : token_(other.token_), armed_(other.armed_) {
    other.armed_ = false;
  }
  CancelOnExit& operator=(CancelOnExit&&) = delete;
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

  const CancellationToken& token() const { return token_; }
  void disarm() { armed_ = false; }

 private:
  CancellationToken token_;
  bool armed_ = true;
};

}  // namespace ostrel::runtime
