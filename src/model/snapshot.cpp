/*
 * Copies what the main window shows out of the shared state, then turns the copy into JSON.
 * build_snapshot holds the main lock while it gathers the contacts, their presence and the job
 * views; the JSON functions work on the finished copy and need no lock. Which image files a job
 * exposes is decided by one shared test, used both for listing them in a view and for looking up a
 * single file.
 */
#include "model/snapshot.hpp"

#include "base/text.hpp"
#include "model/core.hpp"
#include "model/helpers.hpp"
#include "model/peer_link.hpp"

namespace ostrel::model {

namespace {

// An absent value becomes null, so the member itself is still written and readers find the same
// keys either way.
template <class T>
json::Json nullable(const std::optional<T>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// The path's bytes go in unchecked; a path that isn't UTF-8 shows up as an error only when the
// tree is dumped.
json::Json nullable_path(const std::optional<std::filesystem::path>& path) {
  return path ? json::Json(path->native()) : json::Json(nullptr);
}

// Whether the view lists the job's own image files: a done job, or a live outgoing one.
bool shows_sources(const Job& job) {
  const Phase phase = job.view.phase;
  if (phase == Phase::Done) return true;
  return !job.view.incoming &&
         (phase == Phase::Queued || phase == Phase::Waiting || phase == Phase::Sending) &&
         !job.token.is_cancelled();
}

json::Json contact_row_value(const ContactRow& row) {
  json::Json value = json::Json::object();
  value["id"] = row.id;
  value["name"] = row.name;
  value["status"] = status_name(row.status);
  value["online"] = row.online;
  return value;
}

json::Json job_view_value(const JobView& view) {
  json::Json value = json::Json::object();
  put_job_view(value, view);
  return value;
}

}  // namespace

void put_job_view(json::Json& obj, const JobView& view) {
  obj["id"] = view.id;
  obj["shared"] = nullable(view.shared);
  obj["note"] = view.note;
  obj["hours"] = view.hours;
  obj["expires"] = nullable(view.expires);
  obj["paused"] = view.paused;
  obj["peer"] = view.peer;
  obj["name"] = view.name;
  obj["incoming"] = view.incoming;
  obj["items"] = view.items;
  obj["names"] = view.names.get();
  json::Json folders = json::Json::array();
  for (bool folder : view.folders) folders.push_back(folder);
  obj["folders"] = std::move(folders);
  obj["count"] = view.count;
  obj["size"] = view.size;
  obj["progress"] = view.progress;
  if (view.speed) obj["speed"] = *view.speed;
  obj["phase"] = phase_name(view.phase);
  obj["error"] = nullable(view.error);
  obj["finished"] = nullable(view.finished);
  obj["path"] = nullable_path(view.path);
  if (!view.images.empty()) {
    json::Json images = json::Json::array();
    // Each image is a pair of item index and name, for example [2, "a.png"].
    for (const auto& [item, name] : view.images) images.push_back(json::Json::array({item, name}));
    obj["images"] = std::move(images);
  }
}

// Rebuilds the image list on a copy, leaving the job as it is. A job in phase Incoming takes it
// from the previews, with names from the view; other jobs take it from their source files, if
// shows_sources allows it.
JobView job_view(const Job& job) {
  JobView view = job.view;
  view.images.clear();
  if (view.phase == Phase::Incoming) {
    for (const auto& [item, text] : job.previews) {
      // A preview whose index has no name is dropped: with 3 names, item 2 is listed and item 3 is
      // not.
      if (item < view.names.size()) view.images.emplace_back(item, view.names[item]);
    }
    return view;
  }
  if (!shows_sources(job)) return view;
  for (const auto& [item, path] : job.sources) {
    if (item >= view.items) continue;
    std::string name = last_name(path);
    // One name that isn't UTF-8 would make the dump of the entire snapshot fail, so such an image
    // is left out instead.
    if (name.empty() || !base::is_valid_utf8(name)) continue;
    view.images.emplace_back(item, std::move(name));
  }
  return view;
}

// Applies the same phase test and index bound as job_view, so a file stops being available once
// the job's state no longer lists its sources.
std::optional<std::filesystem::path> job_preview(const Job& job, std::uint64_t item) {
  if (!shows_sources(job)) return std::nullopt;
  for (const auto& [index, path] : job.sources) {
    // The index stored with the source is compared, not its position in the list, since sources
    // may cover only some of the items.
    if (index == item && index < job.view.items) return path;
  }
  return std::nullopt;
}

Snapshot build_snapshot(Core& core) {
  Snapshot snapshot;
  // Held until the function returns, because friend_link and job_view both require the main lock.
  auto state = core.lock();
  snapshot.name = state->profile.name;
  snapshot.downloads = state->profile.downloads;
  snapshot.previous = core.previous;
  snapshot.contacts.reserve(state->profile.contacts.size());
  for (const auto& [id, contact] : state->profile.contacts) {
    // Both sides must agree: the stored contact has to be a friend and the live link has to come
    // from an exchange between friends. The status is tested first, which spares other contacts
    // the lookup.
    const bool online =
        contact.status == ContactStatus::Friend && friend_link(*state, id) != nullptr;
    snapshot.contacts.push_back({id.to_text(), contact.name, contact.status, online});
  }
  snapshot.jobs.reserve(state->jobs.size());
  // Walks the jobs backwards, since the snapshot lists the newest first.
  for (auto job = state->jobs.rbegin(); job != state->jobs.rend(); ++job) {
    snapshot.jobs.push_back(job_view(*job));
  }
  snapshot.offline = state->offline;
  return snapshot;
}

json::Json snapshot_value(const Snapshot& snapshot) {
  json::Json value = json::Json::object();
  value["name"] = snapshot.name;
  value["downloads"] = snapshot.downloads.native();
  value["previous"] = nullable_path(snapshot.previous);
  json::Json contacts = json::Json::array();
  for (const ContactRow& row : snapshot.contacts) contacts.push_back(contact_row_value(row));
  value["contacts"] = std::move(contacts);
  json::Json jobs = json::Json::array();
  for (const JobView& view : snapshot.jobs) jobs.push_back(job_view_value(view));
  value["jobs"] = std::move(jobs);
  value["offline"] = snapshot.offline;
  return value;
}

Result<std::string> snapshot_json(const Snapshot& snapshot) { return json::dump_compact(snapshot_value(snapshot)); }

Result<std::string> contact_row_json(const ContactRow& row) {
  return json::dump_compact(contact_row_value(row));
}

Result<std::string> job_view_json(const JobView& view) { return json::dump_compact(job_view_value(view)); }

}  // namespace ostrel::model
