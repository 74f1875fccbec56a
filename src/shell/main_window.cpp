#include "shell/main_window.hpp"

#include <cassert>

#include "desktop/main_thread.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_icon.hpp"
#include "shell/context.hpp"

namespace ostrel::shell {

Status setup_tray(desktop::App& app) {
  assert(desktop::on_main_thread());
  desktop::TrayConfig config{
      .id = std::string(TRAY_ID),
      .title = "Ostrel",
      .tooltip = std::string(TRAY_TOOLTIP),
      .icon = desktop::draw_tray_icon(TRAY_ICON_SIZE),
      .menu = {{std::string(MENU_OPEN), "Open Ostrel"}, {std::string(MENU_QUIT), "Quit"}},
  };
  auto blurred = std::make_shared<BlurredAt>();
  desktop::App* handle = &app;
  desktop::TrayHandlers handlers{
      .on_activate = [handle, blurred](std::int32_t x, std::int32_t y) { on_tray_activate(*handle, *blurred, {x, y}); },
      .on_context_menu =
          [handle](std::int32_t x, std::int32_t y) {
            if (auto tray = handle->get<desktop::Tray>()) tray->popup_menu(x, y);
          },
      .on_menu = [handle](std::string_view id) { on_menu_event(*handle, id); },
  };
  auto tray = desktop::Tray::create(std::move(config), std::move(handlers));
  if (!tray) return fail(tray.error());
  app.manage(std::shared_ptr<desktop::Tray>(std::move(*tray)));

  desktop::Window* main = app.window(MAIN_WINDOW);
  if (main == nullptr) return {};
  main->set_event_handler([handle, main, blurred](desktop::WindowEvent& event) {
    on_main_window_event(*handle, *main, *blurred, event);
  });
  // Shown without the focus: the user did not ask for it at log-in.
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

void on_main_window_event(desktop::App& app, desktop::Window& window, BlurredAt& blurred, desktop::WindowEvent& event) {
  switch (event.kind) {
    case desktop::WindowEvent::Kind::CloseRequested:
      // The main window is never closed by the user, only hidden.
      event.prevent_close = true;
      window.hide();
      break;
    case desktop::WindowEvent::Kind::FocusGained:
      if (auto tray = app.get<desktop::Tray>()) tray->set_tooltip(std::string(TRAY_TOOLTIP));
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
