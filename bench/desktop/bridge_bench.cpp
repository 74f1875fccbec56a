// The command bridge's own costs, in real WebKitGTK views. Needs a display; run it in a desktop
// of its own:
//   tests/support/desktop_session.py --no-watcher -- <build>/bench/desktop/bench_bridge
// - The round trip: 1,000 sequential "echo" calls from a page, answered at once on the main
//   thread. The figure is the reference of command benchmarks (page_calls.hpp).
// - The "progress" fan-out: 16 transfers at 7 Hz to 9 windows for 10 s, the main thread's time
//   in emit_all against bare evaluate_javascript of the same payloads serialised beforehand
//   (goal: at most 1.3x), with the p99 of an echo call from the main page under that load.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/assets.hpp"
#include "page_calls.hpp"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr int CALLS = 1000;
constexpr int JOBS = 16;
constexpr int TICKS = 70;  // 10 s at 7 Hz
constexpr auto TICK = std::chrono::microseconds(1'000'000 / 7);
constexpr double FAN_OUT_GOAL = 1.3;

void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

json::Json progress(int job, int tick) {
  return json::Json::array({"transfer-" + std::to_string(job), static_cast<std::uint64_t>(tick + 1) * 262'144});
}

// Sends every tick's events with `send` at 7 Hz, keeping the loop running between ticks, and
// returns the time spent in `send` alone.
template <class Send>
double fan_out_ms(Send send) {
  Clock::duration spent{};
  auto next = Clock::now();
  for (int tick = 0; tick < TICKS; ++tick) {
    const auto start = Clock::now();
    for (int job = 0; job < JOBS; ++job) send(job, tick);
    spent += Clock::now() - start;
    next += TICK;
    while (Clock::now() < next) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return std::chrono::duration<double, std::milli>(spent).count();
}

}  // namespace

int main() {
  auto made = desktop::App::init(desktop::PageSource{
      .read = [](std::string_view path) { return desktop::read_asset(desktop::embedded_assets(), path); },
      .script_sources = [](std::string_view) { return std::vector<std::string>{}; },
      .policy = "default-src 'self'",
  });
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    return 1;
  }
  desktop::App& app = **made;
  desktop::set_call_handler(app, bench::with_echo({}));
  desktop::set_shell_handler(app, [](desktop::PageCall& call, desktop::PageResponder& respond) {
    if (call.command != "plugin:event|listen") return false;
    respond(json::Json());
    return true;
  });
  std::vector<WebKitWebView*> views;
  for (const char* label : {"main", "chat-1", "chat-2", "chat-3", "chat-4", "widget-1", "widget-2", "widget-3",
                            "widget-g-1"}) {
    desktop::WindowConfig config;
    config.label = label;
    config.page = "index.html";
    config.title = label;
    config.width = 240;
    config.height = 160;
    auto window = app.create_window(config);
    if (!window) return 1;
    views.push_back((*window)->web_view());
  }
  for (WebKitWebView* view : views) {
    while (webkit_web_view_is_loading(view)) g_main_context_iteration(nullptr, TRUE);
  }
  for (int i = 0; i < 200; ++i) {  // let every page ask to listen
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  WebKitWebView* main_view = views.front();

  bench::time_sequential_calls(main_view, "echo", "{}", 100);  // warm-up
  for (int round = 0; round < 3; ++round) {
    auto times = bench::time_sequential_calls(main_view, "echo", R"({"id":"t-1","n":1})", CALLS);
    if (!times) {
      std::fprintf(stderr, "the page did not finish its calls\n");
      return 1;
    }
    std::printf("echo x%d: %.1f ms in all, %.3f ms per call, p99 %.3f ms\n", CALLS, times->total_ms,
                times->total_ms / CALLS, times->p99_ms);
  }

  // The reference: the same payloads, serialised before the clock runs, straight to every view.
  std::vector<std::string> scripts;
  for (int tick = 0; tick < TICKS; ++tick) {
    for (int job = 0; job < JOBS; ++job) {
      scripts.push_back("window.__ostrelEvent(\"progress\"," + json::dump_compact_replacing(progress(job, tick)) + ")");
    }
  }
  const double bare = fan_out_ms([&](int job, int tick) {
    const std::string& script = scripts[static_cast<std::size_t>(tick * JOBS + job)];
    for (WebKitWebView* view : views) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
  const double bridge = fan_out_ms([&](int job, int tick) { (void)desktop::emit_all(app, "progress", progress(job, tick)); });
  std::printf("progress fan-out (%d events to %zu windows): emit_all %.1f ms, bare evaluate %.1f ms, ratio %.2f (goal %.1f)\n",
              TICKS * JOBS, views.size(), bridge, bare, bridge / bare, FAN_OUT_GOAL);

  // An echo call's p99 while the fan-out runs: the page's calls are answered between the sends.
  auto under_load = bench::start_sequential_calls(main_view, "echo", "{}", 300);
  fan_out_ms([&](int job, int tick) { (void)desktop::emit_all(app, "progress", progress(job, tick)); });
  if (auto times = bench::finish_calls(*under_load)) std::printf("echo under the fan-out: p99 %.3f ms\n", times->p99_ms);
  return 0;
}
