#include "runtime/detail/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

namespace ostrel::runtime::detail {
namespace {

// Pauses between two looks at the clock while a worker watches: a few hundred nanoseconds.
constexpr int PAUSES_PER_LOOK = 32;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
  workers_.reserve(threads);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
      threads_.emplace_back([this, &worker] { run(worker); });
    }
  } catch (...) {
    join();  // the threads already started, before the failure goes on
    throw;
  }
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::post(Job job, bool ahead) {
  Worker* sleeper = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (ahead) {
      jobs_.push_front(std::move(job));
    } else {
      jobs_.push_back(std::move(job));
    }
    if (stopped_ || idle_.empty()) return;
    sleeper = take_idle();
    watch_.gap_seen(std::chrono::steady_clock::now() - sleeper->idle_since);
    sleeper->woken.store(true, std::memory_order_relaxed);
  }
  sleeper->wake.notify_one();  // costs no system call when the worker is still spinning
}

WorkerPool::Worker* WorkerPool::take_idle() {
  // The spinning worker first: it takes the job without a wake-up. Otherwise the one idle last.
  auto chosen = std::find(idle_.begin(), idle_.end(), spinner_);
  if (chosen == idle_.end()) chosen = std::prev(idle_.end());
  Worker* worker = *chosen;
  idle_.erase(chosen);
  if (worker == spinner_) spinner_ = nullptr;
  return worker;
}

void WorkerPool::post_on_own_thread(Job job) {
  std::list<OwnThread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // the job goes as this returns, outside the lock
    auto own = own_threads_.emplace(own_threads_.end());
    try {
      own->thread = std::thread([this, &entry = *own, job = std::move(job)]() mutable {
        job();
        job = nullptr;  // what the job owns goes before it counts as done
        std::lock_guard done_lock(mutex_);
        entry.done = true;
      });
    } catch (...) {
      own_threads_.erase(own);
      throw;
    }
    // Threads whose job has ended are taken out as a new one starts, and joined outside the lock.
    for (auto it = own_threads_.begin(); it != own_threads_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), own_threads_, it);
      it = next;
    }
  }
  for (OwnThread& own : finished) own.thread.join();
}

void WorkerPool::stop() {
  std::vector<Worker*> sleeping;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    sleeping.swap(idle_);
    for (Worker* worker : sleeping) worker->woken.store(true, std::memory_order_relaxed);
  }
  for (Worker* worker : sleeping) worker->wake.notify_one();
}

void WorkerPool::join() {
  stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::list<OwnThread> own;
  {
    std::lock_guard lock(mutex_);
    own.swap(own_threads_);
  }
  for (OwnThread& o : own) {
    if (o.thread.joinable()) o.thread.join();
  }
  std::deque<Job> unrun;
  {
    std::lock_guard lock(mutex_);
    unrun.swap(jobs_);
  }
  // Destroyed outside the lock: a job's captures may post elsewhere as they go.
}

void WorkerPool::watch(const Worker& self, std::chrono::steady_clock::time_point until) {
  // Only pauses, never yields: a yield hands the core to another program on a busy machine.
  do {
    for (int i = 0; i < PAUSES_PER_LOOK; ++i) {
      if (self.woken.load(std::memory_order_relaxed)) return;
      cpu_relax();
    }
  } while (std::chrono::steady_clock::now() < until);
}

void WorkerPool::run(Worker& self) {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (jobs_.empty()) {
      // A worker is in idle_ at most once, and each wake comes with its removal from there.
      idle_.push_back(&self);
      self.idle_since = std::chrono::steady_clock::now();
      if (spinner_ == nullptr && watch_.worth_watching()) {
        spinner_ = &self;
        lock.unlock();
        watch(self, self.idle_since + IdleWatch::LENGTH);
        lock.lock();
        if (spinner_ == &self) spinner_ = nullptr;
      }
      self.wake.wait(lock, [&] { return self.woken.load(std::memory_order_relaxed); });
      self.woken.store(false, std::memory_order_relaxed);
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job owns goes before the next one starts
    lock.lock();
  }
}

}  // namespace ostrel::runtime::detail
