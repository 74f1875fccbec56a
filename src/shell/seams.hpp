#pragma once
// Stand-ins for parts of the application that are not built yet. Each keeps the signature its
// caller will use, so the real one drops in without touching start-up or shut-down.

#include <filesystem>
#include <memory>

#include "model/core.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::desktop {
class App;
}

namespace ostrel::shell {

// Reopens the saved floating windows; nothing to reopen yet.
void load_widgets(desktop::App& app, const std::filesystem::path& data_dir);
// Saves the floating-window positions; none exist yet.
void save_widgets(desktop::App& app);

}  // namespace ostrel::shell
