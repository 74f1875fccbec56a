#include "notifications/attention.hpp"

#include <utility>

namespace ostrel::notifications {

void draw_attention(std::shared_ptr<desktop::AppHandle> app, std::string title, std::string body) {
  (void)title;
  (void)body;
  desktop::AppHandle& handle = *app;
  handle.post([app = std::move(app)] {
    try {
      // A failed focus query counts as not focused.
      const auto focused = app->has_focus("main");
      if (focused && *focused) return;
      (void)app->request_attention("main");
    } catch (...) {
      // Nothing thrown here may end the main loop; the request is simply lost.
    }
  });
}

}  // namespace ostrel::notifications
