#pragma once
// The transfer history: the finished jobs of the job table, kept in "history.json" (one compact
// JSON array, oldest first, at most 100 entries), rewritten whole after every change and read
// once at start-up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/jobs.hpp"

namespace ostrel::model {

class Core;

inline constexpr std::string_view HISTORY_FILE = "history.json";
inline constexpr std::uint64_t MAX_HISTORY_FILE = 16'777'216;  // 16 MiB, still read

// The bytes of history.json from the finished jobs of `jobs`, in table order, leaving out those
// with the id `except`. Fails when a text (a path) is not valid UTF-8.
Result<std::string> write_history(const std::vector<Job>& jobs,
                                  std::optional<std::string_view> except = std::nullopt);
// write_history, then base::write_atomic as "history.json".
Status save_history(const std::filesystem::path& data_dir, const std::vector<Job>& jobs,
                    std::optional<std::string_view> except = std::nullopt);

// The finished jobs stored in history.json, oldest first; empty when the file is missing, a
// folder, a link, over 16 MiB or not a JSON array. Never fails.
std::vector<Job> load_history(const std::filesystem::path& data_dir);

// The image items a finishing job keeps (its outcome already applied, its names still whole).
std::vector<ItemPath> finished_sources(const Job& job, std::vector<ItemPath> current);
// The image items a loaded history entry keeps.
std::vector<ItemPath> loaded_sources(const JobView& view, const std::vector<ItemPath>& stored);

// "Couldn't clear transfer history." with the write error as cause.
Status clear_history(Core& core);
// "This entry is no longer in history.", "This transfer is still active." or "Couldn't remove
// this entry from history." (with the cause).
Status remove_history_entry(Core& core, std::string_view id);

}  // namespace ostrel::model
