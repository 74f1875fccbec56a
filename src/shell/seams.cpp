#include "shell/seams.hpp"

#include <cstdlib>
#include <string_view>

#include "desktop/app.hpp"
#include "model/jobs.hpp"

namespace ostrel::shell {

void load_widgets(desktop::App&, const std::filesystem::path&) {}

void save_widgets(desktop::App&) {}

runtime::Task<void> sweep_clipboard(std::shared_ptr<model::Core>) { co_return; }

model::EventSink make_event_sink(desktop::App& app, std::shared_ptr<runtime::TaskTracker> tracker) {
#ifdef OSTREL_TEST_CONTROLS
  // The checked build's stand-in for a user who accepts every offer, for the tests that drive two
  // installations before the offers page exists. The release build has no such door.
  if (const char* accept = std::getenv("OSTREL_TEST_ACCEPT"); accept != nullptr && std::string_view(accept) == "1") {
    return [&app, tracker = std::move(tracker)](model::CoreEvent event) {
      const auto* offer = std::get_if<model::event::Notify>(&event);
      if (offer == nullptr) return;
      app.post_to_main([&app, id = offer->id] {
        if (auto core = app.get<model::Core>()) (void)model::answer_offer(*core, id, true);
      });
    };
  }
#else
  (void)app;
#endif
  return [tracker = std::move(tracker)](model::CoreEvent) {};
}

}  // namespace ostrel::shell
