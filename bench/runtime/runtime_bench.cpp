// The cost of the runtime's two hand-offs, against handing a closure to a waiting std::thread and
// waiting for it to finish (mutex and condition variable), measured in the same run. The
// "ratio" counter is our cost per operation over the thread hand-off's; below 1 is cheaper.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"

namespace {

using ostrel::runtime::Runtime;
using ostrel::runtime::Task;

// Operations in one timed batch. Both sides run the same number, so their totals can be compared
// directly.
constexpr int BATCH = 1000;

// One worker thread that runs one closure at a time and reports back.
class Handoff {
 public:
  Handoff() : worker_([this] { run(); }) {}
  ~Handoff() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  // Keeps only the address of `fn`, which stays valid because the call blocks until the worker has
  // cleared `job_`. There is one job slot, so one caller at a time.
  void round_trip(const std::function<void()>& fn) {
    std::unique_lock lock(mutex_);
    job_ = &fn;
    // One condition variable serves both directions; each side's predicate tells a new job from a
    // finished one.
    cv_.notify_all();
    cv_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_ != nullptr; });
      // Stop is tested before the job, so a job still pending at shutdown would not run. The
      // closure below runs with the mutex held, so it must not call `round_trip` itself.
      if (stop_) return;
      (*job_)();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool stop_ = false;
  // Declared last: the thread starts in the constructor and at once uses the members above, which
  // must already be initialised.
  std::thread worker_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double reference_batch(Handoff& handoff) {
  const std::function<void()> empty = [] {};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < BATCH; ++i) handoff.round_trip(empty);
  return seconds_since(start);
}

Task<void> empty_task() { co_return; }

Task<void> spawn_and_join_batch() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < BATCH; ++i) {
    // Joined before the next spawn, so this measures sequential round trips, not parallel
    // throughput.
    auto handle = ostrel::runtime::spawn(ex, empty_task());
    benchmark::DoNotOptimize(co_await handle.join());
  }
}

Task<void> blocking_batch() {
  for (int i = 0; i < BATCH; ++i) {
    benchmark::DoNotOptimize(co_await ostrel::runtime::spawn_blocking([] { return 1; }));
  }
}

template <class Batch>
void compare(benchmark::State& state, Batch batch) {
  Runtime runtime(2, 2);
  Handoff handoff;
  double ours = 0;
  double reference = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(runtime.block_on(batch()));
    const double elapsed = seconds_since(start);
    ours += elapsed;
    // Runs after each batch of ours, so both sides meet similar machine conditions, but outside
    // `elapsed`, so the reported time excludes it.
    reference += reference_batch(handoff);
    state.SetIterationTime(elapsed);
  }
  const double ops = static_cast<double>(state.iterations()) * BATCH;
  // For example, 3 iterations taking 6 ms in total are 3,000 operations, giving 2,000 ns each.
  state.counters["ours_ns"] = ours / ops * 1e9;
  state.counters["thread_handoff_ns"] = reference / ops * 1e9;
  state.counters["ratio"] = ours / reference;
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

void BM_SpawnAndJoinEmptyTaskVersusThreadHandoff(benchmark::State& state) {
  compare(state, spawn_and_join_batch);
}
BENCHMARK(BM_SpawnAndJoinEmptyTaskVersusThreadHandoff)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BlockingPoolRoundTripVersusThreadHandoff(benchmark::State& state) {
  compare(state, blocking_batch);
}
BENCHMARK(BM_BlockingPoolRoundTripVersusThreadHandoff)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
