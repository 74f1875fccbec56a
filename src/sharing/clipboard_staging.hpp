#pragma once
// Staging folders of clipboard sends: the pasted files written out under "clipboard" in the data
// directory, one "clip-" folder per send, and the sweep that deletes each folder once its
// transfer is no longer active.
//
// Once the transfer is queued its folder is kept and gets a marker, ".ostrel-job", holding the
// transfer's id. The sweep keeps a folder while an active job has that id or has a saved send
// record with a source inside the folder; it never deletes a folder without a marker of exactly
// 22 bytes, and never follows a link. Staging and pruning block on the disk: blocking pool only.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/task.hpp"
#include "sharing/drafts.hpp"

namespace ostrel::sharing {

inline constexpr std::string_view CLIPBOARD_DIR = "clipboard";
inline constexpr std::string_view STAGING_PREFIX = "clip-";
inline constexpr std::size_t STAGING_SUFFIX_CHARS = 6;
inline constexpr std::size_t MARKER_BYTES = 22;
inline constexpr std::chrono::seconds CLIPBOARD_SWEEP_PAUSE{30};

// Owns one staging folder: dropping the handle deletes the folder with everything in it (on the
// dropping thread, so drop it on the blocking pool) unless keep() was called first. Move-only.
class StagingFolder {
 public:
  StagingFolder() = default;
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingFolder();
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&& other) noexcept;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder outlives the handle from now on.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

struct StagedFiles {
  StagingFolder folder;
  std::vector<std::filesystem::path> paths;  // the written files, in the order given
};

// Writes `files` into a new folder "clip-" + 6 characters of [a-z0-9] inside `clipboard_dir`
// (created 0700 with its parents when missing; a link there is refused with the placeholder
// message). Each file is created new (never replacing one, never through a link), 0600, and its
// memory is let go once written. Any failure deletes the new folder and gives the system's
// error text.
Result<StagedFiles> stage_clipboard_files(const std::filesystem::path& clipboard_dir, std::vector<ClipboardFile> files);

// Whether some active job has the id `marker`, or a saved send record with a source path inside
// `folder` (compared component by component). The caller holds Core's main lock.
bool job_uses_staging(const std::vector<model::Job>& jobs, std::string_view marker, const std::filesystem::path& folder);

// One sweep of Core's clipboard folder: deletes every "clip-" folder whose marker names no job
// that uses it. A missing clipboard folder is a success; a clipboard folder that is a link ends
// the sweep with the placeholder message; any other error ends it, leaving the rest for the next
// sweep. Takes Core's main lock once per folder, and deletes after releasing it.
Status prune_clipboard_jobs(model::Core& core);

// The sweep task: a sweep at once, then one CLIPBOARD_SWEEP_PAUSE after each sweep ends, on
// Core's clock, until Core's closing token is cancelled. The sweeps' errors are dropped.
runtime::Task<void> run_clipboard_sweep(std::shared_ptr<model::Core> core);

}  // namespace ostrel::sharing
