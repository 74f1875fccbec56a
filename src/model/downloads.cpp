/*
 * Answers two requests: the local image behind a finished transfer, and the folder to show for a
 * download. The second goes through folder_target, which turns the id or the `previous` flag into
 * a target or an error. Only then does reveal_download call the launcher, with no hold of the lock
 * left.
 */
#include "model/downloads.hpp"

#include <string>

#include "model/core.hpp"
#include "model/snapshot.hpp"

namespace ostrel::model {

namespace {

// The target of `id`'s download, copied under the main lock.
Result<gallery::SavedDownload> saved_download(Core& core, std::string_view id) {
  auto state = core.lock();
  for (const Job& job : state->jobs) {
    // A job with this id that is outgoing or unfinished is passed over, so a later one can still
    // match.
    if (job.id() != id || !job.view.incoming || job.phase() != Phase::Done) continue;
    if (!job.location) return fail(std::string(NO_DOWNLOAD_LOCATION));
    const bool first_is_folder = !job.view.folders.empty() && job.view.folders[0];
    return gallery::SavedDownload{*job.location, job.view.items, first_is_folder};
  }
  return fail(std::string(DOWNLOAD_NOT_IN_HISTORY));
}

Result<gallery::FolderTarget> folder_target(Core& core, const std::optional<std::string>& id, bool previous) {
  if (id) {
    auto download = saved_download(core, *id);
    if (!download) return std::unexpected(std::move(download.error()));
    return gallery::download_target(*download);
  }
  // The temporary hold lasts until the return value is built, so the path is copied under the
  // lock.
  if (!previous) return gallery::FolderTarget{core.lock()->profile.downloads, std::nullopt};
  if (!core.previous) return fail(std::string(NO_EARLIER_DOWNLOADS));
  return gallery::FolderTarget{*core.previous, std::nullopt};
}

}  // namespace

std::optional<std::filesystem::path> finished_job_image(Core& core, std::string_view id, std::uint64_t index) {
  auto state = core.lock();
  for (const Job& job : state->jobs) {
    // The first done match decides, even when it has no image at `index`.
    if (job.id() == id && job.phase() == Phase::Done) return job_preview(job, index);
  }
  return std::nullopt;
}

Status reveal_download(Core& core, const std::optional<std::string>& id, bool previous, gallery::Launcher& launcher) {
  auto target = folder_target(core, id, previous);
  if (!target) return std::unexpected(std::move(target.error()));
  return gallery::show_folder(launcher, *target);
}

}  // namespace ostrel::model
