#pragma once
// Internal: template definitions of runtime.hpp. Included at its end.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "runtime/channel.hpp"
#include "runtime/detail/waiter.hpp"
#include "runtime/detail/worker_pool.hpp"

namespace ostrel::runtime {

namespace detail {

// An error for an exception a task let out. `aborted`: the task's abort was requested, so an
// operation_aborted means it was aborted rather than that it failed.
Error error_from_exception(std::exception_ptr e, bool aborted, std::string_view message = TASK_FAILED);
// Writes "task failed: ..." to standard error; the default error callback.
void report_to_stderr(const Error& error);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// Turns the value of a finished task into its ResultOf.
template <class T, class V>
ResultOf<T> lift(V&& value) {
  if constexpr (IsResult<T>::value) {
    return std::forward<V>(value);
  } else {
    return ResultOf<T>(std::in_place, std::forward<V>(value));
  }
}

// Runs `task` and gives its ResultOf; an exception becomes an error (see error_from_exception).
template <class T>
Task<ResultOf<T>> capture(Task<T> task, const std::atomic<bool>* aborted) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return Status{};
    } else {
      co_return lift<T>(co_await std::move(task));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(error_from_exception(failure, aborted != nullptr && aborted->load()));
}

// The error a task gives, if any: the failure of a Status/Result task.
template <class R>
const Error* error_of(const R& result) {
  return result.has_value() ? nullptr : &result.error();
}

// The blocking pool of one io_context, found by the awaiting task through its executor.
class BlockingPool final : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context, std::size_t threads = 8);
  ~BlockingPool() override;
  WorkerPool& pool() { return pool_; }

 private:
  void shutdown() override;
  WorkerPool pool_;
};

BlockingPool& blocking_pool_of(const Executor& executor);

// The strand `executor` holds, or null. (Asio's own `target` casts without checking the type.)
inline const asio::strand<Executor>* strand_of(const Executor& executor) {
  if (!executor || executor.target_type() != typeid(asio::strand<Executor>)) return nullptr;
  return executor.template target<asio::strand<Executor>>();
}

// A new strand of the thread pool behind `executor`. A task's own executor is its strand: a
// strand made on top of it would still run one handler at a time with its parent, so spawning
// from inside a task would serialise every child with it.
inline asio::strand<Executor> fresh_strand(const Executor& executor) {
  Executor pool = executor;
  while (const auto* strand = strand_of(pool)) {
    Executor inner = strand->get_inner_executor();
    pool = std::move(inner);
  }
  return asio::make_strand(pool);
}

}  // namespace detail

template <class T>
struct JoinHandle<T>::State {
  explicit State(const Executor& executor) : strand(detail::fresh_strand(executor)) {}

  void finish(ResultOf<T> r) {
    std::deque<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      if (finished.load()) return;
      result.emplace(std::move(r));
      finished.store(true);
      woken = detail::take_waiters(joiners);
    }
    detail::wake_all(woken);
  }

  std::mutex mutex;
  std::optional<ResultOf<T>> result;
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  bool taken = false;
  std::deque<detail::WaiterPtr> joiners;
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // touched only on `strand`
};

template <class T>
bool JoinHandle<T>::is_finished() const {
  return state_ != nullptr && state_->finished.load();
}

template <class T>
Task<ResultOf<T>> JoinHandle<T>::join() {
  auto st = state_;
  if (!st) co_return std::unexpected(Error("no task to join", ErrorKind::Closed));
  auto awaited = co_await detail::wait_then_take(
      st->mutex, st->joiners, [&] { return st->finished.load(); },
      [&]() -> ResultOf<T> {
        if (st->taken) return std::unexpected(Error("task result already taken", ErrorKind::Closed));
        st->taken = true;
        return std::move(*st->result);
      });
  co_return awaited;
}

template <class T>
void JoinHandle<T>::abort() {
  auto st = state_;
  if (!st || st->finished.load()) return;
  st->aborted.store(true);
  asio::post(st->strand, [st] {
    if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
  });
}

namespace detail {
template <class T>
Task<void> run_spawned(std::shared_ptr<typename JoinHandle<T>::State> st, Task<T> task) {
  st->finish(co_await capture(std::move(task), &st->aborted));
}
}  // namespace detail

template <class T>
JoinHandle<T> spawn(const Executor& executor, Task<T> task) {
  using State = typename JoinHandle<T>::State;
  auto st = std::make_shared<State>(executor);
  asio::co_spawn(st->strand, detail::run_spawned<T>(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   // Only when the task was aborted before it began: capture() catches the rest.
                   if (!st->finished.load()) {
                     st->finish(std::unexpected(detail::error_from_exception(e, st->aborted.load())));
                   }
                 }));
  return JoinHandle<T>(std::move(st));
}

namespace detail {
template <class T>
Task<void> run_detached(Task<T> task, std::function<void(const Error&)> on_error) {
  auto r = co_await capture(std::move(task), nullptr);
  if (const Error* e = error_of(r)) on_error(*e);
}
}  // namespace detail

template <class T>
void spawn_detached(const Executor& executor, Task<T> task, std::function<void(const Error&)> on_error) {
  if (!on_error) on_error = detail::report_to_stderr;
  asio::co_spawn(detail::fresh_strand(executor), detail::run_detached<T>(std::move(task), on_error),
                 [on_error](std::exception_ptr e) {
                   if (e) on_error(detail::error_from_exception(e, false));
                 });
}

template <class T>
void spawn_detached(const Executor& executor, Task<T> task) {
  spawn_detached(executor, std::move(task), detail::report_to_stderr);
}

template <class T>
ResultOf<T> Runtime::block_on(Task<T> task) {
  if (on_runtime_thread()) {
    return std::unexpected(Error("block_on called from a thread that runs tasks", ErrorKind::Invalid));
  }
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<ResultOf<T>> result;
  };
  auto shared = std::make_shared<Shared>();
  auto body = [](Task<T> t, std::shared_ptr<Shared> sh) -> Task<void> {
    auto r = co_await detail::capture(std::move(t), nullptr);
    {
      std::lock_guard lock(sh->mutex);
      sh->result.emplace(std::move(r));
    }
    sh->cv.notify_all();
  };
  spawn_detached(executor(), body(std::move(task), shared));
  auto ready = [&] {
    std::lock_guard lock(shared->mutex);
    return shared->result.has_value();
  };
  if (is_single_threaded()) {
    while (!ready()) run_one_blocking();
  } else {
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return shared->result.has_value(); });
  }
  std::lock_guard lock(shared->mutex);
  return std::move(*shared->result);
}

namespace detail {
enum class Placement { queued, ahead, own_thread };

template <class F>
Task<ResultOf<std::invoke_result_t<F&>>> run_blocking(F job, Placement placement) {
  using R = std::invoke_result_t<F&>;
  using Out = ResultOf<R>;
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = oneshot<Out>();
  auto sender = std::make_shared<OneshotSender<Out>>(std::move(tx));
  auto run = [sender, job = std::move(job)]() mutable {
    // The job (and whatever it owns) is destroyed before the answer goes back.
    Out out = [&, f = std::move(job)]() mutable -> Out {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          return Status{};
        } else {
          return detail::lift<R>(f());
        }
      } catch (...) {
        return std::unexpected(detail::error_from_exception(std::current_exception(), false,
                                                            BACKGROUND_TASK_FAILED));
      }
    }();
    (void)sender->send(std::move(out));
  };
  WorkerPool& pool = detail::blocking_pool_of(executor).pool();
  if (placement == Placement::own_thread) {
    pool.post_on_own_thread(std::move(run));
  } else {
    pool.post(std::move(run), placement == Placement::ahead);
  }
  sender.reset();  // the pool's copy is the only one: dropping the job unrun closes the channel
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(Error(std::string(BACKGROUND_TASK_FAILED)));
  co_return std::move(*r);
}
}  // namespace detail

template <class F>
Task<ResultOf<std::invoke_result_t<F&>>> spawn_blocking(F job) {
  return detail::run_blocking(std::move(job), detail::Placement::queued);
}

template <class F>
Task<ResultOf<std::invoke_result_t<F&>>> spawn_blocking_ahead(F job) {
  return detail::run_blocking(std::move(job), detail::Placement::ahead);
}

template <class F>
Task<ResultOf<std::invoke_result_t<F&>>> spawn_on_own_thread(F job) {
  return detail::run_blocking(std::move(job), detail::Placement::own_thread);
}

template <class T>
void release_on_pool(const Executor& executor, std::shared_ptr<T> value) {
  if (!value) return;
  // Straight to the pool, not through a task: a frame destroyed while its runtime shuts down
  // can't start one any more, and the pool destroys what it never ran when it is joined.
  auto release = [value = std::move(value)]() mutable { value.reset(); };
  try {
    detail::blocking_pool_of(executor).pool().post(std::move(release));
  } catch (...) {
    // Nothing was queued; the closure, and with it the value, is gone already.
  }
}

template <class F>
Task<ResultOf<std::invoke_result_t<F&>>> post_to(MainLoop& loop, F fn) {
  using R = std::invoke_result_t<F&>;
  using Out = ResultOf<R>;
  auto [tx, rx] = oneshot<Out>();
  auto sender = std::make_shared<OneshotSender<Out>>(std::move(tx));
  auto closure = std::make_shared<F>(std::move(fn));
  loop.post([sender, closure]() mutable {
    auto local = std::move(closure);  // destroyed on the loop thread, before the answer goes back
    Out out = [&]() -> Out {
      try {
        if constexpr (std::is_void_v<R>) {
          (*local)();
          return Status{};
        } else {
          return detail::lift<R>((*local)());
        }
      } catch (...) {
        return std::unexpected(detail::error_from_exception(std::current_exception(), false));
      }
    }();
    local.reset();
    (void)sender->send(std::move(out));
  });
  sender.reset();
  closure.reset();
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(*r);
}

}  // namespace ostrel::runtime
