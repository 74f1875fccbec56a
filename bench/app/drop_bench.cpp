// From a drop on the main window to the sender's "change": the act command's Drop (the
// remembered native drop taken on a main thread of its own, then send_to_targets to one friend)
// against send_dropped called directly with the same file, alternated in each round so that both
// meet the same disk and load. Each half ends at the first Change that Core raises, which is
// what makes the pages show the new transfer. Between the halves the job table is emptied.
//
// Counters, each the median over the rounds: "drop_ms", "direct_ms", "extra_ms" (the drop's time
// beyond the direct send; the target is at most 20 ms) and "ratio", the drop over the direct send.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/act.hpp"
#include "crypto/ed25519.hpp"
#include "model/core.hpp"
#include "net/queue_send.hpp"
#include "runtime/runtime.hpp"
#include "sharing/send_to_targets.hpp"
#include "support/sandbox.hpp"

namespace ostrel::app {
namespace {

using Clock = std::chrono::steady_clock;

// The application as the act runner sees it: a main thread that runs what is posted to it, in
// order. Nothing else is asked of it here.
class MainThreadApp final : public desktop::AppHandle {
 public:
  MainThreadApp() : thread_([this] { run(); }) {}
  ~MainThreadApp() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }
  desktop::ManagedState& state() override { return state_; }
  Status emit_all(std::string_view, const json::Json&) override { return {}; }
  Status emit_to(std::string_view, std::string_view, const json::Json&) override { return {}; }
  bool has_window(std::string_view) override { return true; }
  Result<bool> has_focus(std::string_view) override { return true; }
  Status request_attention(std::string_view) override { return {}; }
  Status show_attention(std::string_view, std::string) override { return {}; }
  void show_window(std::string_view) override {}
  void close_window(std::string_view) override {}

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  desktop::ManagedState state_;
  std::thread thread_;
};

struct Setup {
  testing::Sandbox dir;
  runtime::Runtime rt{2};
  std::shared_ptr<model::Core> core;
  model::EndpointId peer{crypto::generate_key_pair().public_key};
  std::filesystem::path file = dir / "photo.jpg";
  std::shared_ptr<NativeDrop> drop = std::make_shared<NativeDrop>();
  std::shared_ptr<MainThreadApp> app = std::make_shared<MainThreadApp>();
  // The instant of the first Change since the half began; zero until it came.
  std::atomic<Clock::rep> changed_at{0};

  Setup() {
    std::filesystem::create_directories(dir / "downloads");
    auto sink = [this](model::CoreEvent event) {
      if (!std::holds_alternative<model::event::Change>(event)) return;
      Clock::rep none = 0;
      changed_at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    };
    core = *model::load_core(dir / "data", dir / "downloads", sink);
    core->lock()->profile.contacts[peer] = model::Contact{"F", model::ContactStatus::Friend, std::nullopt};
    std::ofstream(file) << std::string(64 * 1024, 'x');
  }

  ActCall main_window_call() {
    ActCall call;
    call.window = "main";
    call.core = core;
    call.transfers = detail::TransferServices{nullptr, drop, app};
    return call;
  }

  // Milliseconds from `started` to the first Change since, which must have come by now.
  double until_change(Clock::time_point started) {
    const Clock::rep at = changed_at.exchange(0);
    if (at == 0) throw std::runtime_error("no change came");
    return std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(at)) - started).count();
  }

  void clear_jobs() {
    core->store().flush();
    core->lock()->jobs.clear();
    changed_at = 0;
  }
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// The act command's Drop of `s.file`, as the page asks for it after the desktop remembered it.
Result<double> drop_half(Setup& s) {
  store_native_drop(*s.drop, {s.file});
  const auto started = Clock::now();
  auto sent = s.rt.block_on(run_action(s.main_window_call(), Drop{s.peer.to_text(), {s.file}}));
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) return fail("The drop started no transfer.");
  return s.until_change(started);
}

// send_dropped of the same file, called directly.
Result<double> direct_half(Setup& s) {
  net::SendRequest request;
  request.peer = s.peer;
  request.paths = {s.file};
  request.hours = sharing::SEND_OFFER_HOURS;
  const auto started = Clock::now();
  auto queued = s.rt.block_on(net::send_dropped(s.core, std::move(request)));
  if (!queued) return std::unexpected(queued.error());
  return s.until_change(started);
}

void BM_DropToChange(benchmark::State& bench) {
  Setup s;
  std::vector<double> dropped, direct;
  bool drop_first = true;
  for (auto _ : bench) {
    // Each half goes first in every other round, so neither always meets the other's writes.
    for (bool drop_half_now : {drop_first, !drop_first}) {
      s.clear_jobs();
      auto ms = drop_half_now ? drop_half(s) : direct_half(s);
      if (!ms) {
        bench.SkipWithError(ms.error().message.c_str());
        return;
      }
      (drop_half_now ? dropped : direct).push_back(*ms);
    }
    drop_first = !drop_first;
  }
  s.clear_jobs();
  s.core->closing.cancel();
  bench.counters["drop_ms"] = median(dropped);
  bench.counters["direct_ms"] = median(direct);
  bench.counters["extra_ms"] = median(dropped) - median(direct);
  bench.counters["ratio"] = median(direct) > 0 ? median(dropped) / median(direct) : 0;
}
BENCHMARK(BM_DropToChange)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::app

BENCHMARK_MAIN();
