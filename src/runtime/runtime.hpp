#pragma once
// The executor, the blocking pool, spawning and joining tasks, and hops to another thread's loop.
//
// Tasks are `asio::awaitable<T>` coroutines. Every task spawned here runs on a strand of its own,
// so one task never runs on two threads at once and can be aborted from any thread. Cancellation
// reaches a task as Asio's `operation_aborted` exception at the `co_await` it is suspended in (or
// at its next one); every primitive of this layer forwards it. The spawn functions catch every
// exception a task lets out: nothing is spawned with `asio::detached`.
//
// Results: `ResultOf<T>` is what awaiting a task gives. It is `Result<T>`, except that a task
// which already returns a `Result<X>` gives that `Result<X>` (its own failure and a failure of the
// task itself share one channel), and a task of `void` gives `Status`.
//
// GCC 12 miscompiles two coroutine patterns; the runtime cannot guard against either, since both
// happen in the calling coroutine:
// - A lambda temporary with captures that are not trivially destructible (moved in or copied),
//   written in the same full-expression as the co_await, is destroyed twice:
//     co_await spawn_blocking([buf = std::move(buf)] { ... });   // double free
//   Name the closure first and move it in (the same for post_to and any task taking a callable):
//     auto job = [buf = std::move(buf)] { ... };
//     co_await spawn_blocking(std::move(job));
// - `co_return co_await member(strand)` on a member coroutine that takes a strand (or another
//   executor) by value: await into a local and return that (`auto r = co_await ...; co_return
//   r;`), and pass executors by const reference or as a named local.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "runtime/task.hpp"

namespace ostrel::runtime {

// Message of a blocking job that threw or was dropped without running.
inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";
// Message of a task that threw.
inline constexpr std::string_view TASK_FAILED = "task failed";
// Message (kind Cancelled) of a task that was aborted before it finished.
inline constexpr std::string_view TASK_ABORTED = "task was aborted";

// Tasks only coordinate; disk, hashing and compression run on the blocking pool, so one thread
// keeps up with them. More executor threads slow the runtime down: every wake-up of a task
// rouses an idle thread, and the tasks of one connection then hand its state from thread to
// thread. On a transfer between two installations on one machine, 2 threads gave two thirds of
// the speed of 1, and 7 a fifth of the speed of 2.
inline constexpr std::size_t DEFAULT_EXECUTOR_THREADS = 1;

// A pool of executor threads for tasks plus a blocking pool for disk, hashing, packing and image
// work. Owns its threads; the destructor stops both pools and joins them (tasks still suspended
// are destroyed without resuming). Construct and destroy on one thread, never on one of its own.
//
// The single-threaded form has no executor threads: its tasks run on the thread that calls
// `block_on` or `run_until_idle` (a command-line run, or a test driving a ManualClock).
class Runtime {
 public:
  // `threads` executor threads (0: DEFAULT_EXECUTOR_THREADS) and `blocking_threads` blocking-pool
  // threads (0: one for each core, and at least 8).
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0);
  static Runtime single_threaded(std::size_t blocking_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor tasks are spawned on. Any thread.
  Executor executor() const;
  bool is_single_threaded() const { return threads_.empty(); }

  // Runs `task` to its end and gives its result. Called from a thread that runs tasks of any
  // Runtime (a task, an executor thread) it fails at once with kind Invalid instead of
  // deadlocking. In the single-threaded form the calling thread runs the executor meanwhile; do
  // not block_on a task that waits for a ManualClock, which only advance() moves.
  template <class T>
  ResultOf<T> block_on(Task<T> task);

  // Single-threaded form only: runs every handler that is ready, until none is (handlers that
  // become ready meanwhile included); returns without waiting for timers or blocking jobs.
  void run_until_idle();

  // Stops accepting work and joins both pools; the destructor calls it. Idempotent.
  void shutdown();

 private:
  struct SingleThreaded {};
  Runtime(SingleThreaded, std::size_t blocking_threads);
  void run_one_blocking();  // single-threaded block_on: run handlers until one ran, waiting
  static bool on_runtime_thread();

  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------
// Spawning.

// The handle of a spawned task. Owns nothing of the task: dropping the handle detaches the task,
// which runs on. Move-only; is_finished and abort may be called from any thread; join is awaited
// by one task at a time.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // True once the task has ended (returned, threw or was aborted).
  bool is_finished() const;

  // Waits for the end of the task and gives its result (TASK_FAILED with the exception's text as
  // cause when it threw; TASK_ABORTED, kind Cancelled, when it was aborted). Cancel-safe: a join
  // that loses a select consumes nothing, the result stays for the next join. The result can be
  // taken once; a second join after a completed one fails with kind Closed.
  Task<ResultOf<T>> join();

  // Requests the task's cancellation: it sees operation_aborted at its current or next co_await
  // and unwinds, releasing what it holds. No effect once it finished. Any thread; does not wait.
  void abort();

  bool valid() const { return state_ != nullptr; }

  struct State;  // detail
  explicit JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Starts `task` on a new strand of `executor` and returns its handle.
template <class T>
JoinHandle<T> spawn(const Executor& executor, Task<T> task);

// Starts `task` with no handle. When it throws or fails (a task of Status or Result<X> returning
// an error), `on_error` is called with the error on the task's strand.
template <class T>
void spawn_detached(const Executor& executor, Task<T> task, std::function<void(const Error&)> on_error);
// As above, writing the error to standard error ("task failed: ...").
template <class T>
void spawn_detached(const Executor& executor, Task<T> task);

// Runs `job()` on the blocking pool of the awaiting task's runtime and waits for its result,
// without blocking an executor thread. `job` may block on the disk or the CPU (reading,
// hashing); one that waits on tasks goes to spawn_on_own_thread. A job that throws or is dropped
// unrun (the runtime shut down) gives BACKGROUND_TASK_FAILED. If the awaiting task is cancelled
// it stops waiting at once; the job itself runs to its end and its result is dropped. `job` is
// moved to the pool thread and destroyed there, before the result comes back (so what it owns is
// released by then).
template <class F>
Task<ResultOf<std::invoke_result_t<F&>>> spawn_blocking(F job);
// As spawn_blocking, but the job goes before those already queued: for a short job that the
// queued ones don't wait on, while something else waits on it (the running hash of data that
// the pool is busy compressing).
template <class F>
Task<ResultOf<std::invoke_result_t<F&>>> spawn_blocking_ahead(F job);
// As spawn_blocking, but on a thread of its own that ends with the job, started at once: for a
// job that waits on tasks for as long as they take (the folder packer, held while its channel is
// full). On the pool, a few such jobs could hold every thread while the tasks they wait on wait
// for a pool job themselves.
template <class F>
Task<ResultOf<std::invoke_result_t<F&>>> spawn_on_own_thread(F job);

// Lets go of `value` on the blocking pool of `executor`'s runtime, without waiting: for a handle
// whose last release blocks, such as the last descriptor of a large file without a name, whose
// close frees all its blocks. Once the runtime has stopped, it is let go of when the runtime is
// destroyed.
template <class T>
void release_on_pool(const Executor& executor, std::shared_ptr<T> value);

// ---------------------------------------------------------------------------------------------
// Another thread's loop.

// A loop of another thread that runs posted closures in order, such as the GTK main loop (the
// desktop layer implements it with g_idle_add). post may be called from any thread and must
// not run `fn` inline. A loop that drops a closure unrun (it is shutting down) must destroy it.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual void post(std::function<void()> fn) = 0;
};

// Runs `fn()` on `loop` and awaits its answer (ResultOf its return type). The closure is
// destroyed on the loop thread. Fails with kind Closed when the loop destroys the closure
// without running it. If the awaiting task is cancelled it stops waiting; `fn` still runs.
template <class F>
Task<ResultOf<std::invoke_result_t<F&>>> post_to(MainLoop& loop, F fn);

}  // namespace ostrel::runtime

#include "runtime/detail/runtime_impl.hpp"
