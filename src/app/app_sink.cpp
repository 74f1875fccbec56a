// The sink of the running application, apart from the rest of the sink so that the tests of the
// sink link without the real windows and page bridge.

#include <utility>

#include "app/events.hpp"
#include "desktop/app.hpp"

namespace ostrel::app {

model::EventSink make_event_sink(desktop::App& app, std::shared_ptr<runtime::TaskTracker> tracker,
                                 runtime::Executor executor) {
  return make_event_sink(SinkServices{desktop::app_handle(app), std::move(tracker), std::move(executor), {}});
}

}  // namespace ostrel::app
