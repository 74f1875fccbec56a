#include "runtime/detail/worker_pool.hpp"

#include <iterator>
#include <utility>

namespace ostrel::runtime::detail {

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
    sleeper = idle_.back();
    idle_.pop_back();
    sleeper->woken = true;
  }
  sleeper->wake.notify_one();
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
    for (Worker* worker : sleeping) worker->woken = true;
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
      self.wake.wait(lock, [&] { return self.woken; });
      self.woken = false;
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
