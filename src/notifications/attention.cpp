#include "notifications/attention.hpp"

#include <utility>

#include "desktop/placement.hpp"

namespace ostrel::notifications {

void draw_attention(std::shared_ptr<desktop::AppHandle> app, std::string title, std::string body) {
  std::string text = desktop::attention_text(title, body);
  desktop::AppHandle& handle = *app;
  handle.post([app = std::move(app), text = std::move(text)]() mutable {
    try {
      // A failed focus query counts as not focused.
      const auto focused = app->has_focus("main");
      if (focused && *focused) return;
      (void)app->show_attention("main", std::move(text));
    } catch (...) {
      // Nothing thrown here may end the main loop; the request is simply lost.
    }
  });
}

}  // namespace ostrel::notifications
