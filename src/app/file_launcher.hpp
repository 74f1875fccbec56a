#pragma once
// The desktop behind the gallery's Launcher: files and folders open with the default application
// for their type on the main thread (GIO needs the display's launch context there), and the file
// manager shows an item over D-Bus. Managed once as the gallery::Launcher.

#include <memory>

#include "gallery/launch.hpp"

namespace ostrel::desktop {
class App;
}

namespace ostrel::app {

// What a call gets when the main loop has stopped before it could open the file.
inline constexpr std::string_view MAIN_LOOP_GONE = "The desktop's main loop is no longer running.";

// A launcher that hands its openings to `app`'s main thread and waits for them there; it may
// outlive the App, whose later openings then fail with MAIN_LOOP_GONE.
std::shared_ptr<gallery::Launcher> system_launcher(desktop::App& app);

}  // namespace ostrel::app
