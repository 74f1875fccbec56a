// "progress" fan-out: 16 transfers each report their progress 7 times a second for 10 s, and
// every report goes to the pages of 9 windows. Once through the event sink and the page bridge,
// once as the bare reference: the same payloads posted to the main thread, serialised there and
// handed to webkit_web_view_evaluate_javascript for each window. Both runs pace the reports on
// the real clock, so the main thread sees the load as it would in use; what is compared is the
// main thread's CPU time over each run, until the last report has been handed to the pages.
// During the sink's run the command "snapshot" is posted to the main thread every 25 ms and
// handed to the command router as a page call from "main"; its time from the post to its answer
// is the latency of a main-thread command under that load.
//
// Goals: at most 1.3 times the reference's main-thread time; the commands' p99 under 20 ms.
// Counters: main_ms and bare_ms (main-thread CPU time of each run), reference_ratio,
// command_p50_ms, command_p99_ms, target_ratio (p99 against 20 ms; below 1 is within it).
// Needs a display (run it under Xvfb).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/events.hpp"
#include "desktop/app.hpp"
#include "desktop/bridge.hpp"
#include "model/core.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int JOBS = 16;
constexpr int WINDOWS = 9;
constexpr int RATE_HZ = 7;
constexpr auto RUN = 10s;
constexpr auto COMMAND_EVERY = 25ms;
constexpr double TARGET_P99_MS = 20.0;

// Keeps the last payload of each event, as a page that shows progress in place does.
constexpr const char* PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script>"
    "const last = {}; let received = 0;"
    "function receive(name, payload) { last[name] = payload; received++; }"
    "if (window.ostrelNative) window.ostrelNative.listen('progress', e => receive('progress', e.payload));"
    "</script></head><body>events</body></html>";

desktop::PageSource page_source() {
  return desktop::PageSource{
      .read = [](std::string_view path) -> std::optional<Bytes> {
        if (path != "/index.html") return std::nullopt;
        const std::string_view page(PAGE);
        return Bytes(page.begin(), page.end());
      },
      .script_sources = [](std::string_view) { return std::vector<std::string>{}; },
      .policy = "default-src 'self' 'unsafe-inline'",
  };
}

std::vector<std::string> window_labels() {
  std::vector<std::string> labels{"main"};
  for (int i = 1; i < WINDOWS; ++i) {
    const std::string id(64, static_cast<char>('a' + i));
    labels.push_back((i % 2 == 0 ? "chat-" : "widget-") + id);
  }
  return labels;
}

double thread_cpu_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs `fn` on the main thread and waits for it.
void on_main(desktop::App& app, std::function<void()> fn) {
  std::atomic<bool> done{false};
  app.post([&] {
    fn();
    done = true;
  });
  while (!done) std::this_thread::sleep_for(1ms);
}

// How many events the page of `view` has received; main thread.
void count_received(WebKitWebView* view, std::function<void(long)> done) {
  auto* callback = new std::function<void(long)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, "received", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(long)>> done(static_cast<std::function<void(long)>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*done)(value == nullptr ? -1 : static_cast<long>(jsc_value_to_double(value)));
        if (value != nullptr) g_object_unref(value);
      },
      callback);
}

// The events every page has received, once each has answered.
std::vector<long> received(desktop::App& app, const std::vector<WebKitWebView*>& views) {
  std::mutex mutex;
  std::vector<long> counts;
  app.post([&] {
    for (WebKitWebView* view : views) {
      count_received(view, [&](long n) {
        std::lock_guard lock(mutex);
        counts.push_back(n);
      });
    }
  });
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (counts.size() == views.size()) return counts;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// The command "snapshot" from the main window, through the router; `done` hears whether it
// answered with a value. Main thread.
void run_snapshot(desktop::App& app, std::function<void(bool)> done) {
  desktop::PageCall call{"main", "snapshot", json::Json::object()};
  desktop::PageResponder respond = [done = std::move(done)](desktop::PageAnswer answer) {
    benchmark::DoNotOptimize(answer);
    done(answer.has_value());
  };
  if (!app::invoke_handler(app, call, respond)) respond(std::unexpected(std::string("unknown command")));
}

// Raises every job's reports at its pace for the whole run, from one thread per job.
void run_load(const std::function<void(const std::string& id, std::uint64_t bytes)>& report) {
  const auto start = Clock::now();
  const auto period = std::chrono::duration_cast<Clock::duration>(1s) / RATE_HZ;
  const int reports = static_cast<int>(RUN / period);
  std::vector<std::thread> jobs;
  for (int j = 0; j < JOBS; ++j) {
    jobs.emplace_back([&, j] {
      const std::string id = "transfer-" + std::to_string(j);
      for (int k = 0; k < reports; ++k) {
        std::this_thread::sleep_until(start + period * k + period * j / JOBS);
        report(id, static_cast<std::uint64_t>(k) * 262144u);
      }
    });
  }
  for (auto& job : jobs) job.join();
}

struct Figures {
  double main_ms = 0, bare_ms = 0, p50_ms = 0, p99_ms = 0;
  std::string error;
};

Figures measure(desktop::App& app, clockid_t main_clock, const model::EventSink& sink) {
  Figures figures;
  std::vector<WebKitWebView*> views;
  on_main(app, [&] {
    for (const std::string& label : window_labels()) {
      if (auto* window = app.window(label)) views.push_back(window->web_view());
    }
  });
  // Every page loaded, and a moment to settle.
  for (bool loading = true; loading;) {
    on_main(app, [&] {
      loading = std::any_of(views.begin(), views.end(), [](WebKitWebView* v) { return webkit_web_view_is_loading(v); });
    });
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);

  // Through the sink, with a command every 25 ms.
  std::mutex latency_mutex;
  std::vector<double> latencies;
  int failed_commands = 0;
  std::atomic<bool> loading{true};
  std::thread commands([&] {
    while (loading) {
      const auto posted = Clock::now();
      app.post([&, posted] {
        run_snapshot(app, [&, posted](bool answered) {
          std::lock_guard lock(latency_mutex);
          if (!answered) failed_commands++;
          latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
        });
      });
      std::this_thread::sleep_for(COMMAND_EVERY);
    }
  });
  double before = thread_cpu_ms(main_clock);
  run_load([&](const std::string& id, std::uint64_t bytes) { sink(model::event::Progress{id, bytes}); });
  loading = false;
  commands.join();
  on_main(app, [] {});
  figures.main_ms = thread_cpu_ms(main_clock) - before;
  std::this_thread::sleep_for(500ms);
  const long reports = JOBS * static_cast<long>(RUN / (std::chrono::duration_cast<Clock::duration>(1s) / RATE_HZ));
  for (long n : received(app, views)) {
    if (n != reports) figures.error = "a page received " + std::to_string(n) + " of " + std::to_string(reports) + " events";
  }

  // The bare reference: the same payloads, straight to the views. The snapshots are not run
  // here, so their own time is taken off the sink's figure below.
  before = thread_cpu_ms(main_clock);
  run_load([&](const std::string& id, std::uint64_t bytes) {
    app.post([&views, id, bytes] {
      const std::string script = "receive(\"progress\"," + json::Json::array({id, bytes}).dump() + ")";
      for (WebKitWebView* view : views) {
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
  });
  on_main(app, [] {});
  figures.bare_ms = thread_cpu_ms(main_clock) - before;
  std::this_thread::sleep_for(500ms);
  for (long n : received(app, views)) {
    if (n != 2 * reports) figures.error = "a page received " + std::to_string(n - reports) + " of " + std::to_string(reports) + " bare events";
  }

  // The snapshots' own CPU time during the sink's run, measured alone for as many of them.
  const std::size_t snapshots = latencies.size();
  before = thread_cpu_ms(main_clock);
  on_main(app, [&] {
    for (std::size_t i = 0; i < snapshots; ++i) run_snapshot(app, [](bool) {});
  });
  figures.main_ms -= thread_cpu_ms(main_clock) - before;

  if (failed_commands > 0) figures.error = std::to_string(failed_commands) + " snapshot calls failed";
  std::sort(latencies.begin(), latencies.end());
  if (latencies.empty()) {
    figures.error = "no command ran";
  } else {
    figures.p50_ms = latencies[latencies.size() / 2];
    figures.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return figures;
}

void BM_ProgressFanOut(benchmark::State& state) {
  auto made = desktop::App::init(page_source());
  if (!made) {
    state.SkipWithError(made.error().message.c_str());
    for (auto _ : state) {
    }
    return;
  }
  desktop::App& app = **made;
  for (const std::string& label : window_labels()) {
    desktop::WindowConfig config;
    config.label = label;
    config.page = "index.html";
    config.title = label;
    config.width = 400;
    config.height = 300;
    (void)app.create_window(config);
  }
  testing::Sandbox sandbox;
  auto core = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
  if (!core) {
    state.SkipWithError(core.error().describe().c_str());
    for (auto _ : state) {
    }
    return;
  }
  app.manage(*core);
  // The pages may listen; nothing else of the shell is needed here.
  desktop::set_shell_handler(app, [](desktop::PageCall& call, desktop::PageResponder& respond) {
    if (call.command != "plugin:event|listen") return false;
    respond(json::Json(nullptr));
    return true;
  });
  runtime::Runtime runtime;
  const model::EventSink sink =
      app::make_event_sink(app, std::make_shared<runtime::TaskTracker>(), runtime.executor());

  Figures figures;
  for (auto _ : state) {
    clockid_t main_clock{};
    pthread_getcpuclockid(pthread_self(), &main_clock);
    std::thread controller;
    app.set_run_event_hook([&](desktop::RunEvent& event) {
      if (event.kind != desktop::RunEvent::Kind::Ready) return;
      controller = std::thread([&] {
        figures = measure(app, main_clock, sink);
        app.request_exit(0);
      });
    });
    app.run();
    controller.join();
  }
  if (!figures.error.empty()) state.SkipWithError(figures.error.c_str());
  (*core)->closing.cancel();
  state.counters["main_ms"] = figures.main_ms;
  state.counters["bare_ms"] = figures.bare_ms;
  state.counters["reference_ratio"] = figures.main_ms / figures.bare_ms;
  state.counters["command_p50_ms"] = figures.p50_ms;
  state.counters["command_p99_ms"] = figures.p99_ms;
  state.counters["target_ratio"] = figures.p99_ms / TARGET_P99_MS;
}

}  // namespace

BENCHMARK(BM_ProgressFanOut)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
