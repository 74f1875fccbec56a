#include "runtime/detail/worker_pool.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ostrel::runtime::detail {
namespace {

// How long an idle worker watches for a new job before it sleeps: some tens of microseconds. One
// worker at a time watches; the others sleep at once, so an idle pool keeps at most one core.
// Jobs often come in quick succession (the blocks of a transfer, a caller's next request right
// after the last answer), and a worker that is still awake takes the next one without the
// futex wake-up a sleeping thread needs, which on a virtual machine costs more than the job.
constexpr int IDLE_SPINS = 2'048;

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

void WorkerPool::run(Worker& self) {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (jobs_.empty()) {
      // A worker is in idle_ at most once, and each wake comes with its removal from there.
      idle_.push_back(&self);
      if (spinner_ == nullptr) {
        spinner_ = &self;
        lock.unlock();
        for (int i = 0; i < IDLE_SPINS && !self.woken.load(std::memory_order_relaxed); ++i) cpu_relax();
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
