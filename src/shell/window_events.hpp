#pragma once
// What the shell does with the events of every window: a window that closes or loses the focus
// loses its clipboard-preview draft, and files dropped on the main window are remembered for the
// page's request that follows. Main thread.

#include "desktop/app.hpp"
#include "desktop/window.hpp"

namespace ostrel::shell {

void on_window_event(desktop::App& app, desktop::Window& window, desktop::WindowEvent& event);

}  // namespace ostrel::shell
