#pragma once
// The tray and the main window beside it: creating the tray's menu and icon, what a click and
// the menu do, and bringing the main window forward. Main thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "desktop/app.hpp"
#include "desktop/placement.hpp"
#include "desktop/window.hpp"
#include "shell/state.hpp"

namespace ostrel::shell {

inline constexpr std::string_view TRAY_ID = "emberquail";
inline constexpr std::string_view TRAY_TOOLTIP = "Ostrel";
inline constexpr int TRAY_ICON_SIZE = 64;
inline constexpr std::string_view MENU_OPEN = "open";
inline constexpr std::string_view MENU_QUIT = "quit";
// A click this soon after the main window lost the focus hides it: the click itself took the
// focus away.
inline constexpr std::chrono::milliseconds RECENT_BLUR{300};

using desktop::Point;

// The tray icon and its menu, the main window's own event handler, and the main window shown
// (without the focus). Fails when the tray icon or the window cannot be made or shown.
Status setup_tray(desktop::App& app);

// The tray menu's entries: "open" shows the main window, "quit" asks to exit with 0.
void on_menu_event(desktop::App& app, std::string_view id);

// Whether a click on the tray icon hides the main window: it is shown, not minimized, and has the
// focus or lost it less than RECENT_BLUR before `now`.
bool click_hides(bool visible, bool minimized, bool focused, std::optional<runtime::Clock::time_point> blurred_at,
                 runtime::Clock::time_point now);

// A left click on the tray icon at `at`: hides the main window when click_hides says so, shows it
// next to the click otherwise.
void on_tray_activate(desktop::App& app, BlurredAt& blurred, Point at);

// Shows, unminimizes and focuses the window "main"; nothing when it does not exist.
void show_main_window(desktop::App& app);

// The main window's events: a close request hides it; gaining the focus ends any attention
// request and puts the tray's tooltip back; losing it is timed for the click rule.
void on_main_window_event(desktop::App& app, desktop::Window& window, BlurredAt& blurred,
                          desktop::WindowEvent& event);

}  // namespace ostrel::shell
