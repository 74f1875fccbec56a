#pragma once
// Internal to the receive: the staging folder of one receive, and placing what it received in the
// download folder under a free name.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "files/detail/disk.hpp"
#include "files/manifest.hpp"
#include "files/receive.hpp"
#include "files/staging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::files::detail {

// Removes the staging folder when the receive ends without handing it on: at the end of a
// failed receive, or when the task is destroyed at an await. The normal end removes it itself
// and waits for that; this one starts the removal on the blocking pool and does not wait.
class StagingGuard {
 public:
  // Shared with the job that makes the staging folder, which arms the guard itself: a receive
  // destroyed while that job runs then still has the folder removed, by the job.
  struct Armed {
    std::mutex mutex;
    bool abandoned = false;
    std::optional<std::filesystem::path> folder;

    // Arms the guard with `staging`; false once the receive is gone, and the caller removes it.
    bool hold(const std::filesystem::path& staging) {
      std::lock_guard lock(mutex);
      if (abandoned) return false;
      folder = staging;
      return true;
    }
  };

  StagingGuard(runtime::Executor executor, DiskPtr disk)
      : executor_(std::move(executor)), disk_(std::move(disk)), armed_(std::make_shared<Armed>()) {}
  ~StagingGuard();
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

  const std::shared_ptr<Armed>& armed() const { return armed_; }
  void disarm() {
    std::lock_guard lock(armed_->mutex);
    armed_->folder.reset();
  }

 private:
  runtime::Executor executor_;
  DiskPtr disk_;
  std::shared_ptr<Armed> armed_;
};

// Makes the staging folder, marked with `owner` when there is one, and arms `guard` with it.
Task<Result<std::filesystem::path>> create_staging(const std::filesystem::path& downloads, const DiskPtr& disk,
                                                   const StagingGuard& guard, std::optional<StagingOwner> owner);

// Moves the received item (`root` itself for several items, else the single item inside it) into
// `downloads` under its name or the first free numbered form of it; `note` is told before each move.
Task<Result<std::filesystem::path>> place_on_disk(DiskPtr disk, std::filesystem::path root, const Manifest& manifest,
                                                  std::filesystem::path downloads, bool several,
                                                  PlacingNote note = {});

}  // namespace ostrel::files::detail
