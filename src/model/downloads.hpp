#pragma once
// Finding a finished transfer's image and download location in the job table, for opening an
// image in the default viewer and for showing a download in the file manager. The lookups hold
// the main lock only to copy what they need; the file work happens after it is released.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "gallery/launch.hpp"

namespace ostrel::model {

class Core;

inline constexpr std::string_view DOWNLOAD_NOT_IN_HISTORY = "Couldn't find this download in history.";
inline constexpr std::string_view NO_DOWNLOAD_LOCATION = "Couldn't find the download location.";
inline constexpr std::string_view NO_EARLIER_DOWNLOADS = "Couldn't find the earlier downloads folder.";

// The local file of image item `index` of the first done transfer (either direction) with the id
// `id`: the saved file of a received one, the sender's own source of a sent one. Nothing when
// there is no such transfer or no image entry at that index. Any thread; takes the main lock.
std::optional<std::filesystem::path> finished_job_image(Core& core, std::string_view id, std::uint64_t index);

// Blocking job: shows a download. With an id (previous is then ignored), the done incoming
// transfer with that id, as gallery::download_target says; without one, the download folder, or
// with `previous` the earlier download folder. Shown by gallery::show_folder, whose errors come
// unchanged.
Status reveal_download(Core& core, const std::optional<std::string>& id, bool previous, gallery::Launcher& launcher);

}  // namespace ostrel::model
