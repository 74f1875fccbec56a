/*
 * Answers the page's requests for a thumbnail, for opening an image and for showing a folder,
 * handing the slow part of each to runtime::spawn_blocking. The two image requests first look up
 * their source in the model, then wait for a gallery::image_permit, then move path and permit
 * together into a job. Showing a folder takes no permit. A text comes back only for a thumbnail;
 * the other two succeed with an empty optional.
 */
#include <filesystem>
#include <utility>

#include "app/act.hpp"
#include "gallery/image_permit.hpp"
#include "gallery/received.hpp"
#include "model/downloads.hpp"
#include "model/snapshot.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::app::detail {

Result<ImageServices> take_images_services(const Call& call) {
  auto launcher = call.state<gallery::Launcher>("the file launcher");
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  return ImageServices{std::move(*launcher)};
}

namespace {

using ActionResult = Result<std::optional<std::string>>;

// Where a thumbnail comes from: the text an offer still waiting for its answer came with, or a
// local file to read. Neither: there is no thumbnail.
struct PreviewSource {
  std::optional<std::string> offered;
  std::optional<std::filesystem::path> file;
};

// The lock is held for the whole search and released on return, before run waits for anything.
// That is why the result holds copies and no references into the job.
PreviewSource preview_source(model::Core& core, const Preview& action) {
  auto state = core.lock();
  for (const model::Job& job : state->jobs) {
    // Indexes count from 0, so a job with 3 items accepts 0 to 2 and an index of 3 finds nothing.
    if (job.id() != action.id || job.view.items <= action.index) continue;
    if (job.phase() != model::Phase::Incoming) return {std::nullopt, model::job_preview(job, action.index)};
    for (const auto& [index, text] : job.previews) {
      if (index == action.index) return {text, std::nullopt};
    }
    // An offer without a preview at this index ends the search with no thumbnail;
    // model::job_preview is asked only in the other phases.
    return {};
  }
  return {};
}

// The blocking jobs own their permit and return it when they end, whatever becomes of the call.
struct PreviewJob {
  // The call operator moves the permit out, so a job object can be run only once.
  std::filesystem::path path;
  runtime::Permit permit;
  Result<std::string> operator()() { return gallery::preview_image_file(path, std::move(permit)); }
};

struct VerifyJob {
  std::filesystem::path path;
  runtime::Permit permit;
  Result<std::filesystem::path> operator()() { return gallery::verify_image_file(path, std::move(permit)); }
};

}  // namespace

runtime::Task<ActionResult> run(ActCall& call, const Preview& action) {
  PreviewSource source = preview_source(*call.core, action);
  // A text that came with the offer needs no file read, so it is answered without waiting for a
  // permit.
  if (source.offered) co_return std::move(source.offered);
  if (!source.file) co_return std::nullopt;
  // The wait happens here in the coroutine, before the job is spawned, so a job never starts
  // without its permit.
  runtime::Permit permit = co_await gallery::image_permit().acquire();
  PreviewJob job{std::move(*source.file), std::move(permit)};
  auto text = co_await runtime::spawn_blocking(std::move(job));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return std::move(*text);
}

runtime::Task<ActionResult> run(ActCall& call, const OpenImage& action) {
  auto path = model::finished_job_image(*call.core, action.id, action.index);
  if (!path) co_return fail(std::string(IMAGE_GONE));
  runtime::Permit permit = co_await gallery::image_permit().acquire();
  VerifyJob verify{std::move(*path), std::move(permit)};
  auto verified = co_await runtime::spawn_blocking(std::move(verify));
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  // The permit is back by now: the viewer's start is no image work of ours.
  auto launch = [launcher = call.images.launcher, path = std::move(*verified)] {
    return gallery::launch_file(*launcher, path);
  };
  auto launched = co_await runtime::spawn_blocking(std::move(launch));
  // Only a failed launch is wrapped in IMAGE_NOT_OPENED; an error from verification reaches the
  // page unchanged.
  if (!launched) co_return std::unexpected(launched.error().wrapped(std::string(IMAGE_NOT_OPENED)));
  co_return std::nullopt;
}

runtime::Task<ActionResult> run(ActCall& call, const ShowFolder& action) {
  // The closure captures copies of everything it uses, so it does not refer to the call or the
  // action while it runs elsewhere.
  auto reveal = [core = call.core, launcher = call.images.launcher, id = action.id, previous = action.previous] {
    return model::reveal_download(*core, id, previous, *launcher);
  };
  auto shown = co_await runtime::spawn_blocking(std::move(reveal));
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  co_return std::nullopt;
}

}  // namespace ostrel::app::detail
