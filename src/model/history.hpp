#pragma once
// The transfer history: the finished jobs of the job table, kept in "history.json" (one compact
// JSON array, oldest first, at most 100 entries), rewritten whole after every change and read
// once at start-up.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/events.hpp"
#include "model/jobs.hpp"
#include "runtime/task.hpp"

namespace ostrel::model {

class Core;
struct CoreState;

inline constexpr std::string_view HISTORY_FILE = "history.json";
inline constexpr std::uint64_t MAX_HISTORY_FILE = 16'777'216;  // 16 MiB, still read
inline constexpr std::string_view HISTORY_NOT_SAVED = "Couldn't save transfer history on this computer.";
// Where an unreadable history.json is kept, replacing an older one, before the next write.
inline constexpr std::string_view DAMAGED_HISTORY_FILE = "history.json.damaged";
inline constexpr std::string_view HISTORY_DAMAGED =
    "Your transfer history couldn't be read. It was kept as history.json.damaged.";

// The bytes of history.json from the finished jobs of `jobs`, in table order, leaving out those
// with the id `except`. Fails when a text (a path) is not valid UTF-8.
Result<std::string> write_history(const std::vector<Job>& jobs,
                                  std::optional<std::string_view> except = std::nullopt);
// The notice of a failed history write, held back until the caller has reported the Change of
// the same edit, so that the pages hear of the change before they hear that it was not saved:
// whichever comes second, the failure or release(), sends it. Any thread.
class HistoryNotice {
 public:
  explicit HistoryNotice(EventSink events) : events_(std::move(events)) {}
  // The write failed (the writer's thread).
  void failed() { settle(failed_); }
  // The caller's Change is out.
  void release() { settle(released_); }

 private:
  void settle(bool& flag);

  const EventSink events_;
  std::mutex mutex_;
  bool failed_ = false;
  bool released_ = false;
};

// Queues history.json from the finished jobs of `state`, whose main lock the caller holds: the
// history changes in memory first, and a failed write is reported as the notice
// HISTORY_NOT_SAVED, once the caller released the returned notice after its Change. Fails,
// queueing nothing, when the history cannot be encoded; the caller reports that notice itself.
Result<std::shared_ptr<HistoryNotice>> queue_history(const Core& core, CoreState& state);

// The finished jobs stored in history.json, oldest first; empty when the file is missing, a
// folder, a link, over 16 MiB or not a JSON array. Never fails. With `damaged` given, a file
// that is there but cannot be read (over 16 MiB, not a JSON array, a read error) is moved aside
// as DAMAGED_HISTORY_FILE, so that the next write does not destroy it, and `damaged` is set.
std::vector<Job> load_history(const std::filesystem::path& data_dir, bool* damaged = nullptr);

// The image items a finishing job keeps (its outcome already applied, its names still whole).
std::vector<ItemPath> finished_sources(const Job& job, std::vector<ItemPath> current);
// The image items a loaded history entry keeps.
std::vector<ItemPath> loaded_sources(const JobView& view, const std::vector<ItemPath>& stored);

// The history edits write first and change memory only once the file was written. Neither
// holds the main lock while the file is written; `core` must outlive the task.
// "Couldn't clear transfer history." with the write error as cause.
runtime::Task<Status> clear_history(Core& core);
// "This entry is no longer in history.", "This transfer is still active." or "Couldn't remove
// this entry from history." (with the cause).
runtime::Task<Status> remove_history_entry(Core& core, std::string id);

}  // namespace ostrel::model
