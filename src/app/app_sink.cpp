// The sink of the running application, apart from the rest of the sink so that the tests of the
// sink link without the real windows and page bridge.

#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/events.hpp"
#include "desktop/app.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"

namespace ostrel::app {

model::EventSink make_event_sink(desktop::App& app, std::shared_ptr<runtime::TaskTracker> tracker,
                                 runtime::Executor executor) {
  SinkServices services{desktop::app_handle(app), std::move(tracker), std::move(executor), {}};
#ifdef OSTREL_TEST_CONTROLS
  // The checked build's stand-in for a user who accepts every offer, for the tests that drive two
  // installations before the offers page exists. The release build has no such door.
  if (const char* accept = std::getenv("OSTREL_TEST_ACCEPT"); accept != nullptr && std::string_view(accept) == "1") {
    return [services = std::move(services)](model::CoreEvent event) {
      const auto* offer = std::get_if<model::event::Notify>(&event);
      if (offer == nullptr) return forward_core_event(services, std::move(event));
      try {
        services.app->post([app = services.app, id = offer->id] {
          if (auto core = app->state().get<model::Core>()) (void)model::answer_offer(*core, id, true);
        });
      } catch (...) {
      }
    };
  }
#endif
  return make_event_sink(std::move(services));
}

}  // namespace ostrel::app
