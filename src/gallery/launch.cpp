#include "gallery/launch.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "base/fs.hpp"

namespace ostrel::gallery {

Status launch_file(Launcher& launcher, const std::filesystem::path& path) { return launcher.open(path); }

Result<FolderTarget> download_target(const SavedDownload& download) {
  if (download.items >= 2 || download.first_is_folder) return FolderTarget{download.saved, std::nullopt};
  if (!download.saved.has_parent_path() || download.saved.parent_path() == download.saved) {
    return fail(std::string(NO_SAVE_FOLDER));
  }
  FolderTarget target{download.saved.parent_path(), std::nullopt};
  // A file that is gone, or that became a folder or a link, is not selected; its folder still
  // opens.
  auto st = base::stat_no_follow(download.saved);
  if (st && S_ISREG(st->st_mode)) target.select = download.saved;
  return target;
}

Status show_folder(Launcher& launcher, const FolderTarget& target) {
  std::error_code ec;
  if (!target.folder.is_absolute() || !std::filesystem::is_directory(target.folder, ec)) {
    return fail(std::string(FOLDER_UNAVAILABLE));
  }
  // A failed selection is never reported: the folder opens instead.
  if (target.select && launcher.show_item(*target.select)) return {};
  // The trailing separator makes the path name the folder itself for the opener.
  if (auto opened = launcher.open(target.folder / ""); !opened) {
    return std::unexpected(opened.error().wrapped(std::string(FOLDER_NOT_OPENED)));
  }
  return {};
}

}  // namespace ostrel::gallery
