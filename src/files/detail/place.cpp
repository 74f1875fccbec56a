#include "files/detail/place.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "base/random.hpp"
#include "files/send_list.hpp"

namespace ostrel::files::detail {

namespace {

constexpr std::string_view NO_STAGING = "Can't write to the download folder.";
constexpr std::string_view CANT_PLACE = "Can't save this transfer here.";
constexpr std::string_view NAMES_TAKEN = "Too many items already have this name. Choose another folder.";
constexpr std::string_view STAGING_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int STAGING_ATTEMPTS = 100;
constexpr std::uint64_t NAME_ATTEMPTS_PER_YIELD = 16;

// One batch of attempts at numbered names: the path where the item landed, nothing when every
// name of the batch was taken, or the failure that ends the placing.
struct Attempts {
  std::optional<std::filesystem::path> placed;
  std::optional<Error> failure;
};

// Where the item is going is noted before each move; names already taken are passed over
// first, so that only a name the move can take is noted.

Attempts try_names(ReceiveFs& fs, const std::filesystem::path& item, const std::filesystem::path& downloads,
                   const std::string& name, bool is_file, std::uint64_t first, std::uint64_t last,
                   const PlacingNote& note) {
  for (std::uint64_t n = first; n <= last; ++n) {
    std::filesystem::path target = downloads / numbered_name(name, is_file, n);
    if (note) {
      if (fs.exists(target)) continue;
      (void)note(item, target);
    }
    auto moved = fs.rename_no_replace(item, target);
    if (moved) return {std::move(target), std::nullopt};
    if (moved.error().code == EEXIST) continue;
    // A dangling link, or anything else that is there, also takes the name.
    if (fs.exists(target)) continue;
    return {std::nullopt, moved.error().wrapped(std::string(CANT_PLACE))};
  }
  return {};
}

}  // namespace

StagingGuard::~StagingGuard() {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(armed_->mutex);
    armed_->abandoned = true;
    folder = std::exchange(armed_->folder, std::nullopt);
  }
  if (!folder) return;
  try {
    disk_->tasks.spawn(executor_, remove_on_disk(disk_, *folder), "removing a staging folder");
  } catch (...) {
    // Removal is best effort; a runtime that can take no more work leaves the folder behind.
  }
}

Task<Result<std::filesystem::path>> create_staging(const std::filesystem::path& downloads, const DiskPtr& disk,
                                                   const StagingGuard& guard, std::optional<StagingOwner> owner) {
  for (int attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
    std::string name(STAGING_PREFIX);
    for (int i = 0; i < 6; ++i) name += STAGING_LETTERS[base::random_below(STAGING_LETTERS.size())];
    std::filesystem::path folder = downloads / name;
    auto create = [folder, armed = guard.armed(), owner](ReceiveFs& fs) -> Status {
      if (Status made = fs.create_folder(folder); !made) return made;
      if (!armed->hold(folder)) {
        fs.remove_all(folder);
        return fail(std::string(NO_STAGING));
      }
      if (owner) (void)mark_staging(fs, folder, *owner);
      return {};
    };
    auto made = co_await on_disk(disk, std::move(create));
    if (made) co_return folder;
    if (made.error().code != EEXIST) co_return wrap(made.error(), NO_STAGING);
  }
  co_return fail(std::string(NO_STAGING));
}

Task<Result<std::filesystem::path>> place_on_disk(DiskPtr disk, std::filesystem::path root, const Manifest& manifest,
                                                  std::filesystem::path downloads, bool several,
                                                  PlacingNote note) {
  const std::string name = several ? std::string(SEVERAL_ITEMS_FOLDER) : manifest.entries.front().path;
  const bool is_file = !several && manifest.entries.front().is_file();
  const std::filesystem::path item = several ? root : root / name;
  auto executor = co_await asio::this_coro::executor;
  // Attempts run in batches that end before each multiple of 16, with a yield to the runtime
  // before every attempt numbered 16, 32, 48, ...
  for (std::uint64_t first = 1; first <= MAX_NAME_ATTEMPTS;) {
    const std::uint64_t last = std::min(MAX_NAME_ATTEMPTS, (first / NAME_ATTEMPTS_PER_YIELD + 1) * NAME_ATTEMPTS_PER_YIELD - 1);
    if (first % NAME_ATTEMPTS_PER_YIELD == 0) co_await asio::post(executor, asio::use_awaitable);
    auto attempt = [item, downloads, name, is_file, first, last, note](ReceiveFs& fs) {
      return try_names(fs, item, downloads, name, is_file, first, last, note);
    };
    auto attempts = co_await on_disk(disk, std::move(attempt));
    if (!attempts) co_return std::unexpected(std::move(attempts.error()));
    if (attempts->placed) co_return std::move(*attempts->placed);
    if (attempts->failure) co_return std::unexpected(std::move(*attempts->failure));
    first = last + 1;
  }
  co_return fail(std::string(NAMES_TAKEN));
}

}  // namespace ostrel::files::detail

namespace ostrel::files {

runtime::Task<Result<std::filesystem::path>> place_received(ReceiveFs& fs, std::filesystem::path root,
                                                            const Manifest& manifest,
                                                            std::filesystem::path downloads, bool several) {
  auto disk = std::make_shared<detail::Disk>(fs);
  co_return co_await detail::place_on_disk(std::move(disk), std::move(root), manifest, std::move(downloads), several);
}

}  // namespace ostrel::files
