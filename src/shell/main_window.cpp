/*
 * Connects the tray icon, its menu and the main window. Set-up builds the tray first, then gives
 * the window its event handler and shows it. The window's handler records when focus was lost, and
 * a later tray click reads that instant to choose between hiding and showing.
 */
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
  // The window's handler writes this and the tray's reads it; shared ownership keeps it alive
  // after set-up returns.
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
  // Managed so that the context-menu handler above can fetch it by type.
  app.manage(std::shared_ptr<desktop::Tray>(std::move(*tray)));

  desktop::Window* main = app.window(MAIN_WINDOW);
  if (main == nullptr) return {};
  // Installed before the window is shown, so that its first focus changes already reach the
  // handler.
  main->set_event_handler([handle, main, blurred](desktop::WindowEvent& event) {
    on_main_window_event(*handle, *main, *blurred, event);
  });
  desktop::place_main_window(app, *main, std::nullopt);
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

bool click_hides(bool visible, bool minimized, bool focused, std::optional<runtime::Clock::time_point> blurred_at,
                 runtime::Clock::time_point now) {
  // With focus lost at 1000 ms, a click at 1250 ms is recent and hides a visible window; at 1300
  // ms the gap equals the limit, so an unfocused window is shown instead. No recorded loss counts
  // as not recent.
  const bool recent = blurred_at && now - *blurred_at < RECENT_BLUR;
  return visible && !minimized && (focused || recent);
}

void on_tray_activate(desktop::App& app, BlurredAt& blurred, Point at) {
  desktop::Window* main = app.window(MAIN_WINDOW);
  if (main == nullptr) return;
  std::optional<runtime::Clock::time_point> blurred_at;
  {
    // The lock covers only the copy, so no window call is made while it is held.
    std::lock_guard lock(blurred.mutex);
    blurred_at = blurred.at;
  }
  // The click itself may have taken the focus away: a window that lost it just now counts as
  // focused.
  if (click_hides(main->is_visible(), main->is_minimized(), main->has_focus(), blurred_at, blurred.clock->now())) {
    main->hide();
    return;
  }
  desktop::show_window(app, *main, at);
}

void show_main_window(desktop::App& app) { desktop::show_main_window(app, MAIN_WINDOW); }

void on_main_window_event(desktop::App& app, desktop::Window& window, BlurredAt& blurred, desktop::WindowEvent& event) {
  switch (event.kind) {
    case desktop::WindowEvent::Kind::CloseRequested:
      // The main window is never closed by the user, only hidden.
      event.prevent_close = true;
      window.hide();
      break;
    case desktop::WindowEvent::Kind::FocusGained:
      desktop::end_attention(app, window, std::string(TRAY_TOOLTIP));
      break;
    case desktop::WindowEvent::Kind::FocusLost: {
      const auto now = blurred.clock->now();
      std::lock_guard lock(blurred.mutex);
      blurred.at = now;
      break;
    }
    default:
      break;
  }
}

}  // namespace ostrel::shell
