#include "shell/seams.hpp"

#include <cstdio>

namespace ostrel::shell {

int agent_main() {
  std::fputs("ostrel: the --agent command line is not available in this version.\n", stderr);
  return 1;
}

void start_agent(const std::shared_ptr<model::Core>&, const std::filesystem::path&) {}

void load_widgets(desktop::App&, const std::filesystem::path&) {}

void save_widgets(desktop::App&) {}

runtime::Task<void> sweep_clipboard(std::shared_ptr<model::Core>) { co_return; }

model::EventSink make_event_sink(desktop::App&, std::shared_ptr<runtime::TaskTracker> tracker) {
  return [tracker = std::move(tracker)](model::CoreEvent) {};
}

}  // namespace ostrel::shell
