#include "shell/seams.hpp"

namespace ostrel::shell {

void load_widgets(desktop::App&, const std::filesystem::path&) {}

void save_widgets(desktop::App&) {}

runtime::Task<void> sweep_clipboard(std::shared_ptr<model::Core>) { co_return; }

model::EventSink make_event_sink(desktop::App&, std::shared_ptr<runtime::TaskTracker> tracker) {
  return [tracker = std::move(tracker)](model::CoreEvent) {};
}

}  // namespace ostrel::shell
