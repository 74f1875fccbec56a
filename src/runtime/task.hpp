#pragma once
// The task type and its result type, shared by every header of this layer (runtime.hpp has the
// whole story: spawning, joining, cancellation).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>

#include "base/error.hpp"

namespace ostrel::runtime {

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {
template <class T>
struct ResultOfImpl {
  using type = Result<T>;
};
template <>
struct ResultOfImpl<void> {
  using type = Status;
};
template <class T>
struct ResultOfImpl<std::expected<T, Error>> {
  using type = std::expected<T, Error>;
};
}  // namespace detail

template <class T>
using ResultOf = typename detail::ResultOfImpl<T>::type;

namespace detail {
// True while the calling thread runs tasks (an executor thread, or a thread inside a
// single-threaded Runtime's block_on or run_until_idle); blocking calls refuse to run there.
bool on_task_thread();
}  // namespace detail

}  // namespace ostrel::runtime
