#pragma once
// Groups of tasks: TaskTracker (counts long-lived tasks for shut-down), TaskSet (a set of tasks
// with results, awaited as they finish) and TaskQueue (results taken in the order queued).

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/detail/waiter.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::runtime {

// Spawns tasks and counts those still running, so shut-down can wait until they have ended.
// Errors of tracked tasks (an exception, or a Status/Result failure they return) go to the
// tracker's error callback. Every member may be called from any thread. The tracker's state is
// shared with its tasks, so it may be destroyed while they run; copies share it too.
class TaskTracker {
 public:
  // `on_error` is called on the failing task's strand; by default the error is written to
  // standard error.
  explicit TaskTracker(std::function<void(const Error&)> on_error = {});

  // `what` names the task in its error ("delivering ...: task failed: ..."); empty: the error
  // as it is.
  template <class T>
  void spawn(const Executor& executor, Task<T> task, std::string what = {});

  // Tasks spawned here that have not ended yet.
  std::size_t running() const;
  // Completes once no tracked task is running (at once when none is). Cancel-safe.
  Task<void> wait_idle() const;

  struct State;  // detail

 private:
  std::shared_ptr<State> state_;
};

// A set of tasks of one result type. next() gives results in the order the tasks finish.
// Destroying the set aborts the tasks still in it. One owner task uses the set at a time (it is
// not for sharing between tasks); its tasks may run on any thread.
template <class T>
class TaskSet {
 public:
  TaskSet();
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(const Executor& executor, Task<T> task);

  // The result of the next task to finish; nullopt when the set is empty. Cancel-safe: a next()
  // that loses a select takes no result.
  Task<std::optional<ResultOf<T>>> next();
  // The results of the tasks finished so far, without waiting, in finishing order.
  std::vector<ResultOf<T>> try_collect();
  // Aborts every task still running; their results (TASK_ABORTED) still come out of next().
  void abort_all();
  // Tasks in the set: running ones plus finished ones not yet collected.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  struct State;  // detail

 private:
  std::shared_ptr<State> state_;
};

// Results taken in the order they were queued, most of them from tasks still running: the
// window of a pipeline that works ahead of what it hands on. next() waits for the oldest; a
// result known already can be queued in its place as it is. Destroying the queue aborts the
// tasks whose results were not taken. One owner task uses the queue at a time.
template <class T>
class TaskQueue {
 public:
  TaskQueue() = default;
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  void spawn(const Executor& executor, Task<T> task);
  void push(ResultOf<T> result) { items_.emplace_back(std::move(result)); }

  // The oldest result, once its task has ended. The queue must not be empty. A next() that is
  // cancelled while it waits leaves that task queued.
  Task<ResultOf<T>> next();
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::deque<std::variant<JoinHandle<T>, ResultOf<T>>> items_;
};

}  // namespace ostrel::runtime

#include "runtime/detail/tasks_impl.hpp"
