#pragma once
// The user's folders, as the XDG base-directory and user-directory rules give them. An XDG
// variable that holds a relative path is ignored, as those rules ask; without HOME only absolute
// XDG values resolve.

#include <filesystem>

#include "base/error.hpp"

namespace ostrel::desktop {

// The message when a folder cannot be resolved.
inline constexpr std::string_view UNKNOWN_FOLDER = "Ostrel couldn't find your home folder.";

// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::filesystem::path> config_home();
// The XDG download directory: XDG_DOWNLOAD_DIR of user-dirs.dirs in the configuration folder,
// else $HOME/Downloads.
Result<std::filesystem::path> downloads_dir();
// $HOME, when it is absolute.
Result<std::filesystem::path> home_dir();

}  // namespace ostrel::desktop
