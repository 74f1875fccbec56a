#pragma once
// Internal: template definitions of tasks.hpp. Included at its end.

#include <atomic>
#include <map>

namespace ostrel::runtime {

struct TaskTracker::State {
  std::mutex mutex;
  std::size_t running = 0;
  std::deque<detail::WaiterPtr> waiters;
  std::function<void(const Error&)> on_error;

  void ended() {
    std::deque<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      if (--running == 0) woken = detail::take_waiters(waiters);
    }
    detail::wake_all(woken);
  }
};

namespace detail {
template <class T>
Task<void> run_tracked(std::shared_ptr<TaskTracker::State> st, Task<T> task, std::string what) {
  // Counted down however the task ends, also when it is destroyed unfinished at shut-down.
  struct Ended {
    std::shared_ptr<TaskTracker::State> st;
    ~Ended() { st->ended(); }
  } ended{st};
  auto r = co_await capture(std::move(task), nullptr);
  if (const Error* e = error_of(r)) st->on_error(what.empty() ? *e : e->wrapped(what));
}
}  // namespace detail

template <class T>
void TaskTracker::spawn(const Executor& executor, Task<T> task, std::string what) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  spawn_detached(executor, detail::run_tracked<T>(state_, std::move(task), std::move(what)), state_->on_error);
}

template <class T>
struct TaskSet<T>::State {
  struct Entry {
    std::atomic<bool> aborted{false};
    JoinHandle<void> handle;
  };

  // The task `id` has ended with `r`: its entry leaves the running ones and the result queues.
  void finish(std::uint64_t id, ResultOf<T> r) {
    std::deque<detail::WaiterPtr> woken;
    std::shared_ptr<Entry> entry;  // released outside the lock
    {
      std::lock_guard lock(mutex);
      auto it = running.find(id);
      if (it == running.end()) return;
      entry = std::move(it->second);
      running.erase(it);
      finished.push_back(std::move(r));
      woken = detail::take_waiters(waiters);
    }
    detail::wake_all(woken);
  }

  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Entry>> running;
  std::deque<ResultOf<T>> finished;
  std::deque<detail::WaiterPtr> waiters;
};

namespace detail {
template <class T, class S, class E>
Task<void> run_member(std::shared_ptr<S> st, std::uint64_t id, std::shared_ptr<E> entry, Task<T> task) {
  // An abort that comes before the task starts, or a shut-down, still leaves a result.
  struct Guard {
    S* st;
    std::uint64_t id;
    ~Guard() { st->finish(id, std::unexpected(Error(std::string(TASK_ABORTED), ErrorKind::Cancelled))); }
  } guard{st.get(), id};
  auto r = co_await capture(std::move(task), &entry->aborted);
  st->finish(id, std::move(r));
}
}  // namespace detail

template <class T>
TaskSet<T>::TaskSet() : state_(std::make_shared<State>()) {}

template <class T>
void TaskSet<T>::spawn(const Executor& executor, Task<T> task) {
  auto entry = std::make_shared<typename State::Entry>();
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->running.emplace(id, entry);
  }
  auto handle = runtime::spawn(executor, detail::run_member<T>(state_, id, entry, std::move(task)));
  {
    std::lock_guard lock(state_->mutex);
    entry->handle = std::move(handle);
  }
  // An abort_all between the start and the line above found no handle, only set the flag. The
  // handle is written once, above, so reading it here without the lock is safe.
  if (entry->aborted.load()) entry->handle.abort();
}

template <class T>
Task<std::optional<ResultOf<T>>> TaskSet<T>::next() {
  auto st = state_;
  auto awaited = co_await detail::wait_then_take(
      st->mutex, st->waiters, [&] { return !st->finished.empty() || st->running.empty(); },
      [&]() -> std::optional<ResultOf<T>> {
        if (st->finished.empty()) return std::nullopt;
        std::optional<ResultOf<T>> r(std::move(st->finished.front()));
        st->finished.pop_front();
        return r;
      });
  co_return awaited;
}

template <class T>
std::vector<ResultOf<T>> TaskSet<T>::try_collect() {
  std::lock_guard lock(state_->mutex);
  std::vector<ResultOf<T>> out;
  out.reserve(state_->finished.size());
  for (auto& r : state_->finished) out.push_back(std::move(r));
  state_->finished.clear();
  return out;
}

template <class T>
void TaskSet<T>::abort_all() {
  if (!state_) return;
  std::vector<std::shared_ptr<typename State::Entry>> entries;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, entry] : state_->running) entries.push_back(entry);
  }
  for (auto& entry : entries) {
    entry->aborted.store(true);
    std::unique_lock lock(state_->mutex);
    if (entry->handle.valid()) {
      auto& handle = entry->handle;
      lock.unlock();
      handle.abort();
    }
  }
}

template <class T>
std::size_t TaskSet<T>::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size() + state_->finished.size();
}

// ---------------------------------------------------------------------------------------------
// TaskQueue

template <class T>
TaskQueue<T>::~TaskQueue() {
  for (auto& item : items_) {
    if (auto* task = std::get_if<JoinHandle<T>>(&item)) task->abort();
  }
}

template <class T>
void TaskQueue<T>::spawn(const Executor& executor, Task<T> task) {
  items_.emplace_back(runtime::spawn(executor, std::move(task)));
}

template <class T>
Task<ResultOf<T>> TaskQueue<T>::next() {
  if (auto* ready = std::get_if<ResultOf<T>>(&items_.front())) {
    ResultOf<T> result = std::move(*ready);
    items_.pop_front();
    co_return result;
  }
  // Joined in place, so that the task is still aborted with the queue if this wait is dropped.
  ResultOf<T> result = co_await std::get<JoinHandle<T>>(items_.front()).join();
  items_.pop_front();
  co_return result;
}

}  // namespace ostrel::runtime
