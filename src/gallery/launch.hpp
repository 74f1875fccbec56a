#pragma once
// Opening a transfer's file with the desktop's default application, and showing a download in
// the file manager. The desktop itself is reached through Launcher, which the application
// implements over its default-application and file-manager services (tests record instead).
// Paths are handed over as they are, never through a shell: received names may hold any byte
// but "/" and NUL.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace ostrel::gallery {

inline constexpr std::string_view FOLDER_UNAVAILABLE = "This folder was moved, deleted or is unavailable.";
inline constexpr std::string_view FOLDER_NOT_OPENED = "Couldn't open this folder.";
inline constexpr std::string_view NO_SAVE_FOLDER = "Couldn't find the save folder.";

// What opening and showing files needs of the desktop. Both calls block until the desktop has
// answered: they are made inside blocking jobs.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens the file or folder at `path` with the default application for its type; fails with
  // the desktop's own description.
  virtual Status open(const std::filesystem::path& path) = 0;
  // Asks the file manager to show `path` selected in its folder; fails when it could not say so.
  virtual Status show_item(const std::filesystem::path& path) = 0;
};

// Blocking job: opens the file with its default application; the desktop's error unchanged.
Status launch_file(Launcher& launcher, const std::filesystem::path& path);

// Where a received transfer was saved, as the job table holds it.
struct SavedDownload {
  std::filesystem::path saved;  // the single item itself, or the folder that holds the items
  std::uint64_t items = 0;
  bool first_is_folder = false;
};

// A folder to show, and the item in it to select.
struct FolderTarget {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> select;
};

// Blocking: what showing the download means. Several items, or a single folder: the saved path
// itself. A single file: its folder, with the file selected while it is still a plain file
// there (not a folder or a link); a path without a folder is "Couldn't find the save folder.".
Result<FolderTarget> download_target(const SavedDownload& download);

// Blocking job: shows the target. The folder must be an absolute path of an existing directory
// (links followed), else "This folder was moved, deleted or is unavailable.". With an item to
// select the file manager is asked first; without one, or when it fails for any reason, the
// folder opens with its default application ("Couldn't open this folder.", the desktop's error
// as the cause).
Status show_folder(Launcher& launcher, const FolderTarget& target);

}  // namespace ostrel::gallery
