#pragma once
// Local files as the desktop's launchers and file manager take them: file URIs, and showing
// items selected in their folder over the file manager's D-Bus interface. Paths travel as URIs
// in D-Bus or GIO arguments, never through a shell.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel::desktop {

// How long the file manager may take to answer ShowItems (starting it included).
inline constexpr int SHOW_ITEMS_TIMEOUT_MS = 5000;

// The file URI of an absolute path, every byte outside the URI's unreserved set escaped; GLib's
// error for a relative path. Any thread.
Result<std::string> file_uri(const std::filesystem::path& path);

// Asks the session's file manager (org.freedesktop.FileManager1.ShowItems) to open the folder of
// `uri` with that item selected, waiting at most SHOW_ITEMS_TIMEOUT_MS for its answer. Fails with
// the bus's description when there is no session bus, no file manager, an error reply or no
// answer in time. Any thread; blocks.
Status show_items(std::string_view uri);

}  // namespace ostrel::desktop
