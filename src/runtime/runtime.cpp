#include "runtime/runtime.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <system_error>
#include <thread>

namespace ostrel::runtime {

namespace {
// The blocking pool's size unless the caller picks one: a thread for each core, so that hashing
// and compressing a large file use the whole machine, and at least 8, so that a few slow disk
// calls don't hold up the rest on a small one.
std::size_t default_blocking_threads() {
  return std::max<std::size_t>(8, std::thread::hardware_concurrency());
}

// Set while this thread runs tasks of some Runtime.
thread_local bool running_tasks = false;

struct RunningTasks {
  bool previous = std::exchange(running_tasks, true);
  ~RunningTasks() { running_tasks = previous; }
};

// Services are shut down and destroyed newest first. The strand service and the register of
// parked tasks are made before the blocking pool, so that a job still running at the end is
// joined while both exist: its closure may hold a task's strand, or wake a parked task, as it
// finishes.
void make_services(asio::io_context& context, std::size_t blocking_threads) {
  (void)asio::make_strand(context.get_executor());
  (void)detail::ParkedTasks::of(context.get_executor());
  asio::make_service<detail::BlockingPool>(context, blocking_threads);
}
}  // namespace

namespace detail {

Error error_from_exception(std::exception_ptr e, bool aborted, std::string_view message) {
  if (!e) return Error(std::string(message));
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& failure) {
    if (aborted && failure.code() == asio::error::operation_aborted) {
      return Error(std::string(TASK_ABORTED), ErrorKind::Cancelled);
    }
    return Error(std::string(message)).with_cause(failure.what());
  } catch (const std::exception& failure) {
    return Error(std::string(message)).with_cause(failure.what());
  } catch (...) {
    return Error(std::string(message));
  }
}

void report_to_stderr(const Error& error) {
  std::fprintf(stderr, "%s: %s\n", std::string(TASK_FAILED).c_str(), error.describe().c_str());
}

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t threads)
    : asio::execution_context::service(context), pool_(threads == 0 ? default_blocking_threads() : threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::shutdown() {
  // Jobs already running finish on their own; they are joined when the service is destroyed,
  // after the executor's pending tasks (and the channel ends they hold) have been destroyed.
  pool_.stop();
}

BlockingPool& blocking_pool_of(const Executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<BlockingPool>(context);
}

}  // namespace detail

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads) {
  if (threads == 0) threads = DEFAULT_EXECUTOR_THREADS;
  context_ = std::make_unique<asio::io_context>(static_cast<int>(threads));
  make_services(*context_, blocking_threads);
  work_.emplace(context_->get_executor());
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      RunningTasks running;
      context_->run();
    });
  }
}

Runtime::Runtime(SingleThreaded, std::size_t blocking_threads)
    : context_(std::make_unique<asio::io_context>(1)) {
  make_services(*context_, blocking_threads);
}

Runtime Runtime::single_threaded(std::size_t blocking_threads) {
  return Runtime(SingleThreaded{}, blocking_threads);
}

Runtime::~Runtime() {
  shutdown();
  context_.reset();
}

Executor Runtime::executor() const { return context_->get_executor(); }

bool Runtime::on_runtime_thread() { return running_tasks; }

bool detail::on_task_thread() { return running_tasks; }

void Runtime::run_until_idle() {
  RunningTasks running;
  for (;;) {
    context_->restart();
    if (context_->poll() == 0) break;
  }
}

void Runtime::run_one_blocking() {
  RunningTasks running;
  context_->restart();
  context_->run_one();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  context_->stop();
  for (auto& t : threads_) t.join();
}

}  // namespace ostrel::runtime
