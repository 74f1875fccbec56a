#include "shell/main_window.hpp"

#include <cassert>

#include "desktop/main_thread.hpp"
#include "shell/context.hpp"

namespace ostrel::shell {

Status setup_tray(desktop::App& app) {
  assert(desktop::on_main_thread());
  auto blurred = std::make_shared<BlurredAt>();
  // The tray icon goes here once the desktop layer has one: its clicks reach on_tray_activate
  // with `blurred`, its menu on_menu_event.
  desktop::Window* main = app.window(MAIN_WINDOW);
  if (main == nullptr) return {};
  main->set_event_handler([main, blurred](desktop::WindowEvent& event) { on_main_window_event(*main, *blurred, event); });
  main->show();
  return {};
}

void on_menu_event(desktop::App& app, std::string_view id) {
  if (id == MENU_OPEN) {
    show_main_window(app);
  } else if (id == MENU_QUIT) {
    app.request_exit(0);
  }
}

void on_tray_activate(desktop::App& app, BlurredAt& blurred, Point at) {
  desktop::Window* main = app.window(MAIN_WINDOW);
  if (main == nullptr) return;
  bool recent = false;
  {
    std::lock_guard lock(blurred.mutex);
    recent = blurred.at && std::chrono::steady_clock::now() - *blurred.at < RECENT_BLUR;
  }
  if (main->is_visible() && !main->is_minimized() && (main->has_focus() || recent)) {
    main->hide();
    return;
  }
  show_window(*main, at);
}

void show_main_window(desktop::App& app) {
  if (desktop::Window* main = app.window(MAIN_WINDOW)) show_window(*main, std::nullopt);
}

void show_window(desktop::Window& window, std::optional<Point>) {
  // Placing the window next to the anchor comes with the placement rules; until then it opens
  // where it was.
  if (window.is_minimized()) {
    window.unminimize();
  } else if (window.is_visible()) {
    window.focus();
    return;
  }
  window.show();
  window.focus();
}

void on_main_window_event(desktop::Window& window, BlurredAt& blurred, desktop::WindowEvent& event) {
  switch (event.kind) {
    case desktop::WindowEvent::Kind::CloseRequested:
      // The main window is never closed by the user, only hidden.
      event.prevent_close = true;
      window.hide();
      break;
    case desktop::WindowEvent::Kind::FocusLost: {
      std::lock_guard lock(blurred.mutex);
      blurred.at = std::chrono::steady_clock::now();
      break;
    }
    default:
      break;
  }
}

}  // namespace ostrel::shell
