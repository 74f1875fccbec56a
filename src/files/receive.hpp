#pragma once
// Saving an accepted incoming transfer into the download folder.
//
// `receive_files` reads the transfer stream from its first byte into a new staging folder
// ".ostrel-XXXXXX" inside the download folder, checks every file against the BLAKE3 hash the
// sender appends, marks every file as downloaded, and only then moves the result out under a free
// name. The staging folder is removed on every way out: success, failure, and abandonment (the
// caller stops awaiting, which destroys the task at its current await).
//
// Two stream forms, fixed by the transfer: per-entry mode (each file as blocks, then its hash)
// and, for a compressed transfer holding a folder, folder mode (a ZIP archive in length- and
// progress-prefixed chunks, then the archive's hash and one hash per file).
//
// The receive runs in its caller's task; every disk call goes through a ReceiveFs on the blocking
// pool. It reaches the job it saves only through a ReceiveJob.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "files/byte_source.hpp"
#include "files/manifest.hpp"
#include "files/progress.hpp"
#include "files/receive_fs.hpp"
#include "files/staging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::files {

// The content of every received file's zone mark, and the attribute that carries it.
inline constexpr std::string_view ZONE_MARK = "[ZoneTransfer]\r\nZoneId=3\r\n";
inline constexpr std::string_view ZONE_MARK_ATTRIBUTE = "user.Zone.Identifier";
// The folder that holds a transfer of several top-level items.
inline constexpr std::string_view SEVERAL_ITEMS_FOLDER = "Ostrel files";
inline constexpr std::string_view STAGING_PREFIX = ".ostrel-";
inline constexpr std::uint64_t MAX_NAME_ATTEMPTS = 10'000;

// The failures of writing what arrived to the disk.
inline constexpr std::string_view WRITE_FAILED = "Can't save this file. Check free space.";
inline constexpr std::string_view FLUSH_FAILED = "Can't finish saving this file. Check free space.";
inline constexpr std::string_view FOLDER_WRITE_FAILED = "Couldn't save this folder. Check free space.";

// Whether `error` says that what arrived could not be saved: a failed write or flush, or a full
// disk or quota wherever it showed.
bool could_not_save(const Error& error);

// Notes that the received `item` is about to be moved to `target`.
using PlacingNote = std::function<Status(const std::filesystem::path& item, const std::filesystem::path& target)>;

// What a receive needs of the job it saves: its progress, and the move to saving. Called from the
// receive's task; an implementation takes its own locks and releases them before raising events.
class ReceiveJob : public ProgressSink {
 public:
  // The job moves to phase "saving" with its progress at its size and no speed; Change is raised.
  virtual void set_saving() = 0;
  // Whose the staging folder is: a receive with an owner marks its folder with it, and first
  // removes the folders an earlier receive of the same job left behind. None: no mark.
  virtual std::optional<StagingOwner> staging_owner() const { return std::nullopt; }
  // What is called on the blocking pool before the received item is moved to a target, once for
  // each free name tried: the job notes where its item is going, so that a start after a crash
  // in between finds it there. It holds what it uses itself, since an abandoned receive's disk
  // work may still be running; a failure leaves the move to go on unnoted. None: nothing noted.
  virtual PlacingNote placing_note() const { return {}; }
  // The tracker of the disk work a receive leaves running when it ends or is abandoned (the
  // write queue's last steps, the removal of the staging folder), so that shut-down waits for it.
  // None: a tracker of its own that nobody waits for.
  virtual runtime::TaskTracker tasks() const { return runtime::TaskTracker(); }
};

// Progress in folder mode: the sender's value of the last chunk written.
void report_folder_progress(ProgressReporter& reporter, std::uint64_t progress);

// Marks `file` as downloaded from the Internet (the ZONE_MARK attribute). Failures are ignored:
// a file system without user attributes still receives the file.
void mark_downloaded(const std::filesystem::path& file);
void mark_downloaded(ReceiveFs& fs, const std::filesystem::path& file);

// Receives one transfer for `job`; gives the saved item's path (inside `downloads`) or a user
// message. `progress` reports to `job`. `source`, `job`, `progress` and `fs` must outlive the
// returned task.
runtime::Task<Result<std::filesystem::path>> receive_files(ByteSource& source, Manifest manifest,
                                                           std::filesystem::path downloads, bool compressed,
                                                           ReceiveJob& job, ProgressReporter& progress,
                                                           ReceiveFs& fs = real_receive_fs());

// Whether the transfer holds several top-level items, which arrive inside one folder.
bool several_items(const Manifest& manifest);

// Moves the received item (`root` itself for several items, else the single item inside it) into
// `downloads` under its name, or the first free numbered form of it up to n = 10,000.
runtime::Task<Result<std::filesystem::path>> place_received(ReceiveFs& fs, std::filesystem::path root,
                                                            const Manifest& manifest,
                                                            std::filesystem::path downloads, bool several);

}  // namespace ostrel::files
