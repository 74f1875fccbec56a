// The page's "snapshot" call: 1,000 sequential calls from a real page through the bridge and the
// router to an empty Core and back, against 1,000 calls of the bridge's echo reference through
// the same bridge, alternating round by round in one run. The figure is the ratio of the medians
// of 7 rounds each (goal: at most 1.5).
//
// Started outside a desktop it runs itself again inside one of its own (Xvfb, openbox, a private
// bus), so scripts/bench can start it as it is.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "desktop/app.hpp"
#include "desktop/assets.hpp"
#include "desktop/bridge.hpp"
#include "desktop/page_calls.hpp"  // bench/desktop
#include "model/core.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace ostrel;

constexpr int CALLS = 1000;
constexpr int ROUNDS = 7;
constexpr double GOAL = 1.5;

desktop::PageSource bench_pages() {
  return desktop::PageSource{
      .read = [](std::string_view path) { return desktop::read_asset(desktop::embedded_assets(), path); },
      .script_sources = [](std::string_view) { return std::vector<std::string>{}; },
      .policy = "default-src 'self'; script-src 'self'; object-src 'none'",
  };
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The total of one round of calls, or nothing when a call failed.
std::optional<double> round_ms(WebKitWebView* view, const char* command) {
  auto times = bench::time_sequential_calls(view, command, "{}", CALLS);
  if (!times) return std::nullopt;
  return times->total_ms;
}

int inner() {
  auto made = desktop::App::init(bench_pages());
  if (!made) {
    std::fprintf(stderr, "bench_commands: %s\n", made.error().message.c_str());
    return 1;
  }
  desktop::App& app = **made;
  testing::Sandbox sandbox;
  std::filesystem::create_directories(sandbox / "Downloads");
  auto core = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
  if (!core) {
    std::fprintf(stderr, "bench_commands: %s\n", core.error().describe().c_str());
    return 1;
  }
  runtime::Runtime runtime;
  app.manage(*core);
  app.manage(std::make_shared<app::TaskExecutor>(runtime.executor()));
  desktop::set_call_handler(app, bench::with_echo([&app](desktop::PageCall& call, desktop::PageResponder& respond) {
                              return app::invoke_handler(app, call, respond);
                            }));
  desktop::WindowConfig config;
  config.label = "main";
  config.page = "index.html";
  config.title = "main";
  auto window = app.create_window(config);
  if (!window) {
    std::fprintf(stderr, "bench_commands: %s\n", window.error().message.c_str());
    return 1;
  }
  WebKitWebView* view = (*window)->web_view();
  while (webkit_web_view_is_loading(view)) g_main_context_iteration(nullptr, TRUE);

  std::vector<double> snapshot;
  std::vector<double> echo;
  for (int round = -1; round < ROUNDS; ++round) {  // round -1 warms both up
    const bool snapshot_first = round % 2 == 0;
    auto first = round_ms(view, snapshot_first ? "snapshot" : "echo");
    auto second = round_ms(view, snapshot_first ? "echo" : "snapshot");
    if (!first || !second) {
      std::fprintf(stderr, "bench_commands: a call was rejected\n");
      return 1;
    }
    if (round < 0) continue;
    (snapshot_first ? snapshot : echo).push_back(*first);
    (snapshot_first ? echo : snapshot).push_back(*second);
  }
  const double snapshot_ms = median(snapshot);
  const double echo_ms = median(echo);
  const double ratio = snapshot_ms / echo_ms;
  std::printf("bench_commands: %d sequential calls: snapshot %.1f ms, echo %.1f ms; reference_ratio %.2f "
              "(goal at most %.1f)\n",
              CALLS, snapshot_ms, echo_ms, ratio, GOAL);
  return ratio <= GOAL ? 0 : 2;
}

}  // namespace

int main() {
  if (std::getenv("OSTREL_BENCH_INNER") != nullptr) return inner();
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::string artifacts = (std::filesystem::temp_directory_path(ec) / "ostrel-bench-commands-XXXXXX").string();
  if (ec || ::mkdtemp(artifacts.data()) == nullptr) return 1;
  ::setenv("OSTREL_BENCH_INNER", "1", 1);
  const char* args[] = {"/usr/bin/python3", OSTREL_DESKTOP_SESSION, "--no-watcher", "--artifacts", artifacts.c_str(),
                        "--", self.c_str(), nullptr};
  ::execv(args[0], const_cast<char* const*>(args));
  std::perror("bench_commands: python3");
  return 1;
}
