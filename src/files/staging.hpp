#pragma once
// Whose a staging folder is. Every receive stages its data in a folder ".ostrel-XXXXXX" of the
// download folder and removes it when it ends; a receiver that is killed can't, and the folder,
// holding up to the transfer's full size, would stay for good. So a receive made for a job marks
// its staging folder with the installation and the job, and a later start, or the job's own next
// receive, removes the folders of this installation that no job owns any more. A folder without
// a readable mark is never touched, nor is anything else in the download folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/receive_fs.hpp"

namespace ostrel::files {

// The mark's file inside a staging folder. A portable name never ends with ".", so no received
// item can be called this.
inline constexpr std::string_view STAGING_MARK = "ostrel-staging.";

// The installation (its endpoint id as text) and the job a staging folder belongs to.
struct StagingOwner {
  std::string installation;
  std::string job;
  bool operator==(const StagingOwner&) const = default;
};

// Writes `owner` as the mark of `staging`. Failures are the caller's to ignore: an unmarked
// folder is only left behind after a crash, as it always was.
Status mark_staging(ReceiveFs& fs, const std::filesystem::path& staging, const StagingOwner& owner);

// The mark of `staging`, when it has a readable one.
std::optional<StagingOwner> read_staging_mark(const std::filesystem::path& staging);

// Removes every staging folder of `downloads` whose mark `remove` picks: only real folders (not
// links) named ".ostrel-" and 6 letters or digits are looked at. Blocking; failures are ignored.
void remove_staging(const std::filesystem::path& downloads, const std::function<bool(const StagingOwner&)>& remove,
                    ReceiveFs& fs = real_receive_fs());

}  // namespace ostrel::files
