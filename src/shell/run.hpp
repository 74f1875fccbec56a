#pragma once
// Building and running the tray application on the main thread.

#include <string>
#include <vector>

#include "desktop/assets.hpp"

namespace ostrel::shell {

// Exit codes of the tray application.
inline constexpr int EXIT_SETUP_FAILED = 101;
inline constexpr int EXIT_NO_DISPLAY = 1;

// Builds the context, becomes the running instance (or hands over to it and returns 0), starts
// GTK with the main window and runs the application. While it runs, the process ends from inside
// the loop with the exit code asked for. Returns only when the start failed: 0 after the error
// box, EXIT_NO_DISPLAY without a display.
int run(std::vector<std::string> arguments, const desktop::AssetTable& assets);

}  // namespace ostrel::shell
