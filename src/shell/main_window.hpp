#pragma once
// The tray and the main window beside it: creating the tray's menu and icon, what a click and
// the menu do, and bringing the main window forward. Main thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "desktop/app.hpp"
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

using Point = std::pair<std::int32_t, std::int32_t>;

// The tray icon and its menu, the main window's own event handler, and the main window shown
// (without the focus). Fails when the tray icon or the window cannot be made or shown.
Status setup_tray(desktop::App& app);

// The tray menu's entries: "open" shows the main window, "quit" asks to exit with 0.
void on_menu_event(desktop::App& app, std::string_view id);

// A left click on the tray icon at (x, y): hides the main window when it is shown and has the
// focus (or lost it less than RECENT_BLUR ago), shows it otherwise.
void on_tray_activate(desktop::App& app, BlurredAt& blurred, Point at);

// Shows, unminimizes and focuses the window "main"; nothing when it does not exist.
void show_main_window(desktop::App& app);
void show_window(desktop::Window& window, std::optional<Point> anchor);

// The main window's events: a close request hides it; gaining the focus puts the tray's tooltip
// back; losing it is timed for the click rule.
void on_main_window_event(desktop::App& app, desktop::Window& window, BlurredAt& blurred,
                          desktop::WindowEvent& event);

}  // namespace ostrel::shell
