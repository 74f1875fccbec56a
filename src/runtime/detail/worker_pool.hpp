#pragma once
// Internal: the threads of the blocking pool.
//
// Jobs run in the order posted, each on whichever worker is free. While jobs have lately come
// soon after a worker ran out of them (see IdleWatch), one idle worker at a time watches for a
// new job for a few tens of microseconds; the others sleep on a condition variable of their own.
// A new job goes to the watching worker, or else wakes the one that went idle last: a thread
// woken soon after it slept is still warm on its core, while a shared condition variable wakes
// the one that has slept longest, and on a virtual machine rousing such a cold core made every
// trip to the pool several times slower than a plain hand-off between two threads. (Not a
// semaphore: this library's semaphores spin, then yield the core several times before they sleep,
// and a pool that goes idle between every two blocks of a transfer made some 30,000 sched_yield
// calls per GiB, each a switch to another program on a busy machine. The watch here only pauses
// the core, and never yields it.)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/detail/idle_watch.hpp"

namespace ostrel::runtime::detail {

class WorkerPool {
 public:
  // A job must not throw.
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();  // join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`, behind the jobs already queued or, when `ahead`, before them; after stop() it
  // never runs and is destroyed by join().
  void post(Job job, bool ahead = false);
  // Runs `job` at once on a thread of its own, which ends with it: for a job that may wait on
  // other work for as long as that takes, and would hold a worker the work needs. After stop() it
  // never runs and is destroyed at once. join() waits for it too.
  void post_on_own_thread(Job job);
  // No job starts from now on; those running finish. Idempotent.
  void stop();
  // stop(), waits for every worker to end, then destroys the jobs that never ran. Idempotent.
  void join();

 private:
  struct Worker {
    std::condition_variable wake;
    // Set under mutex_ as the worker leaves idle_; read without it only while spinning, and
    // again under the lock before the worker goes on.
    std::atomic<bool> woken = false;
    std::chrono::steady_clock::time_point idle_since;  // under mutex_, while in idle_
  };
  void run(Worker& self);
  // Outside mutex_: pauses until a job is handed to `self` or `until` has passed.
  void watch(const Worker& self, std::chrono::steady_clock::time_point until);
  // Under mutex_, idle_ not empty: removes and returns the worker a new job should wake.
  Worker* take_idle();

  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::vector<Worker*> idle_;  // the most recently idle last
  Worker* spinner_ = nullptr;  // the idle worker watching for a job, if any
  IdleWatch watch_;            // under mutex_
  bool stopped_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  struct OwnThread {
    std::thread thread;
    bool done = false;
  };
  std::list<OwnThread> own_threads_;  // those of post_on_own_thread, joined once done
};

}  // namespace ostrel::runtime::detail
