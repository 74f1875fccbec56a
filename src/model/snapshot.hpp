#pragma once
// The main window's snapshot: the profile's name and folders, the contacts with their presence and
// every job's view, newest first, copied out of Core under one hold of the main lock. Serialising
// happens after the lock is released.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "model/jobs.hpp"
#include "model/profile.hpp"

namespace ostrel::model {

class Core;

struct ContactRow {
  std::string id;  // 64 hex digits
  std::string name;
  ContactStatus status = ContactStatus::Incoming;
  bool online = false;  // a friend with a live link
};

struct Snapshot {
  std::string name;
  std::filesystem::path downloads;
  std::optional<std::filesystem::path> previous;
  std::vector<ContactRow> contacts;  // ascending endpoint id
  std::vector<JobView> jobs;         // newest first
  bool offline = false;
};

Snapshot build_snapshot(Core& core);
// The job's view with its images filled in. The caller holds the main lock.
JobView job_view(const Job& job);
// The local file of one image item the pages were shown, or none. The caller holds the main lock.
std::optional<std::filesystem::path> job_preview(const Job& job, std::uint64_t item);

// The snapshot as a JSON object, members in the order above.
json::Json snapshot_value(const Snapshot& snapshot);
// Compact JSON. Fail when a text or a path is not valid UTF-8.
Result<std::string> snapshot_json(const Snapshot& snapshot);
Result<std::string> contact_row_json(const ContactRow& row);
Result<std::string> job_view_json(const JobView& view);

// Adds the view's members, in their order, to `obj` ("speed" only when present, "images" only
// when not empty); shared by the snapshot and the history file.
void put_job_view(json::Json& obj, const JobView& view);

}  // namespace ostrel::model
