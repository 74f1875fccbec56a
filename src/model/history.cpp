/*
 * Turns the finished jobs of the table into the JSON text of the history file and back. On the way
 * out, receipt_json makes an entry for a finished job, encode_history joins the entries, and the
 * text goes to the store while the main lock is held. On the way in, load_history parses the file,
 * read_receipt checks the members' kinds, accept_history_entry the rules between them, and
 * loaded_sources filters the image paths. CoreState::history_writes numbers the queued files,
 * which is how a history edit notices that another one was queued while it waited.
 */
#include "model/history.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "model/core.hpp"
#include "gallery/image_kind.hpp"
#include "model/helpers.hpp"
#include "model/snapshot.hpp"
#include "model/store.hpp"

namespace ostrel::model {

namespace {

constexpr std::size_t MAX_IMAGE_ITEMS = 6;
constexpr std::uint64_t MAX_HISTORY_ITEMS = 10'000;

std::unexpected<Error> invalid(std::string text) { return fail(std::move(text), ErrorKind::Invalid); }

// `agent` and `sources` are written only when there is something to write; read_receipt takes
// their absence as none. A source becomes a pair of item index and path, in the order read_sources
// expects.
Result<json::Json> receipt_json(const Job& job) {
  json::Json entry = json::Json::object();
  if (job.agent) entry["agent"] = agent_request_json(*job.agent);
  put_job_view(entry, job.view);
  if (!job.sources.empty()) {
    json::Json sources = json::Json::array();
    for (const auto& [item, path] : job.sources) {
      sources.push_back(json::Json::array({item, path.native()}));
    }
    entry["sources"] = std::move(sources);
  }
  return entry;
}

// A missing member gives `fallback`; a present one must have the right kind.
template <class T, class Read>
Result<T> optional_member(const json::Json& obj, std::string_view key, T fallback, Read read) {
  const json::Json* value = json::find_member(obj, key);
  if (!value) return fallback;
  return read(*value, key);
}

Result<std::optional<std::string>> nullable_string(const json::Json& obj, std::string_view key) {
  return json::get_optional_string(obj, key);
}

Result<std::vector<std::string>> read_names(const json::Json& obj) {
  auto names = json::require_member(obj, "names");
  if (!names) return std::unexpected(names.error());
  if (!(*names)->is_array()) return invalid("\"names\": expected an array");
  std::vector<std::string> out;
  for (const auto& name : **names) {
    auto text = json::to_string(name, "names");
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::vector<bool>> read_folders(const json::Json& obj) {
  auto folders = json::require_member(obj, "folders");
  if (!folders) return std::unexpected(folders.error());
  if (!(*folders)->is_array()) return invalid("\"folders\": expected an array");
  std::vector<bool> out;
  for (const auto& flag : **folders) {
    auto value = json::to_bool(flag, "folders");
    if (!value) return std::unexpected(value.error());
    out.push_back(*value);
  }
  return out;
}

// A missing or null member means no sources, but one malformed pair fails the entry. Whether index
// and path fit the job is left to loaded_sources.
Result<std::vector<ItemPath>> read_sources(const json::Json& obj) {
  std::vector<ItemPath> out;
  const json::Json* sources = json::find_member(obj, "sources");
  if (!sources || sources->is_null()) return out;
  if (!sources->is_array()) return invalid("\"sources\": expected an array");
  for (const auto& pair : *sources) {
    if (!pair.is_array() || pair.size() != 2) return invalid("\"sources\": expected pairs");
    auto item = json::to_u64(pair[0], "source index");
    if (!item) return std::unexpected(item.error());
    auto path = json::to_string(pair[1], "source path");
    if (!path) return std::unexpected(path.error());
    out.emplace_back(*item, std::filesystem::path(std::move(*path)));
  }
  return out;
}

struct Receipt {
  std::optional<AgentRequest> agent;
  JobView view;
  std::vector<ItemPath> sources;
};

// Declares `var` with the Result of `expr` and returns its error, if any, from the enclosing
// function. It expands to two statements, so it can't be the unbraced body of an `if`.
#define OSTREL_TRY(var, expr)                                 \
  auto var = (expr);                                          \
  if (!var) return std::unexpected(std::move(var.error()))

// Reads the members into locals and fills the view only when none failed, so the first bad one
// ends the entry. `note`, `hours` and `paused` may be missing and then become empty, 12 and false;
// `id` or `phase`, for example, may not.
Result<Receipt> read_receipt(const json::Json& obj) {
  if (!obj.is_object()) return invalid("expected an object");
  Receipt receipt;
  JobView& view = receipt.view;
  if (const json::Json* agent = json::find_member(obj, "agent"); agent && !agent->is_null()) {
    OSTREL_TRY(request, read_agent_request(*agent));
    receipt.agent = std::move(*request);
  }
  OSTREL_TRY(id, json::get_string(obj, "id"));
  OSTREL_TRY(shared, nullable_string(obj, "shared"));
  OSTREL_TRY(note, optional_member<std::string>(obj, "note", {}, json::to_string));
  OSTREL_TRY(hours, optional_member<std::uint16_t>(obj, "hours", 12, json::to_u16));
  OSTREL_TRY(expires, json::get_optional_u64(obj, "expires"));
  OSTREL_TRY(paused, optional_member<bool>(obj, "paused", false, json::to_bool));
  OSTREL_TRY(peer, json::get_string(obj, "peer"));
  OSTREL_TRY(name, json::get_string(obj, "name"));
  OSTREL_TRY(incoming, json::get_bool(obj, "incoming"));
  OSTREL_TRY(items, json::get_u64(obj, "items"));
  OSTREL_TRY(names, read_names(obj));
  OSTREL_TRY(folders, read_folders(obj));
  OSTREL_TRY(count, json::get_u64(obj, "count"));
  OSTREL_TRY(size, json::get_u64(obj, "size"));
  OSTREL_TRY(progress, json::get_u64(obj, "progress"));
  OSTREL_TRY(phase_text, json::get_string(obj, "phase"));
  auto phase = parse_phase(*phase_text);
  if (!phase) return invalid("\"phase\": unknown phase");
  OSTREL_TRY(error, nullable_string(obj, "error"));
  OSTREL_TRY(finished, json::get_optional_u64(obj, "finished"));
  OSTREL_TRY(path, nullable_string(obj, "path"));
  OSTREL_TRY(sources, read_sources(obj));

  view.id = std::move(*id);
  view.shared = std::move(*shared);
  view.note = std::move(*note);
  view.hours = *hours;
  view.expires = *expires;
  view.paused = *paused;
  view.peer = std::move(*peer);
  view.name = std::move(*name);
  view.incoming = *incoming;
  view.items = *items;
  view.names = std::move(*names);
  view.folders = std::move(*folders);
  view.count = *count;
  view.size = *size;
  view.progress = *progress;
  view.phase = *phase;
  view.error = std::move(*error);
  view.finished = *finished;
  if (*path) view.path = std::filesystem::path(std::move(**path));
  receipt.sources = std::move(*sources);
  return receipt;
}

#undef OSTREL_TRY

// Checks the rules between members: the job must have ended, and carry one name and one folder
// flag, as finish_job cuts them. A path is allowed only where finish_job sets one, on a done
// incoming job. An id already in `seen` is refused, so ids stay unique among the loaded jobs.
bool accept_history_entry(const Receipt& receipt, const std::unordered_set<std::string>& seen) {
  const JobView& view = receipt.view;
  if (is_active(view.phase) || !view.finished) return false;
  if (view.names.size() != 1 || view.folders.size() != 1) return false;
  if (view.items < 1 || view.items > MAX_HISTORY_ITEMS) return false;
  if (view.path && (view.phase != Phase::Done || !view.incoming || !view.path->is_absolute() ||
                    last_name(*view.path).empty())) {
    return false;
  }
  return is_random_id(view.id) && !seen.contains(view.id);
}

// The image items of a done incoming job, from its saved path and its item names.
std::vector<ItemPath> received_images(const JobView& view) {
  // view.path must be set, as both callers check first: it is dereferenced below.
  std::vector<ItemPath> out;
  const std::size_t shown = std::min(view.names.size(), view.folders.size());
  for (std::size_t i = 0; i < shown && out.size() < MAX_IMAGE_ITEMS; ++i) {
    if (view.folders[i] || !gallery::image_kind(std::string_view(view.names[i]))) continue;
    // With a single item the saved path is the item itself; with more it is the folder that holds
    // them. For items 3, path /d/x and names a.png, b (a folder) and c.png the result is (0,
    // /d/x/a.png) and (2, /d/x/c.png): the index counts the skipped items too.
    out.emplace_back(i, view.items == 1 ? *view.path : *view.path / view.names[i]);
  }
  return out;
}

}  // namespace

namespace {

// `keep` is asked only about finished jobs. One entry that can't be made fails the whole text, so
// no shortened history is handed out.
template <class Keep>
Result<std::string> encode_history(const std::vector<Job>& jobs, Keep keep) {
  json::Json entries = json::Json::array();
  for (const Job& job : jobs) {
    if (job.active() || !keep(job)) continue;
    auto entry = receipt_json(job);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return json::dump_compact(entries);
}

}  // namespace

Result<std::string> write_history(const std::vector<Job>& jobs, std::optional<std::string_view> except) {
  return encode_history(jobs, [&](const Job& job) { return !except || job.view.id != *except; });
}

// Sets the flag and sends from whichever call completes the pair. If the write fails first,
// failed_ is set and nothing is sent; release() then finds both true and sends. A second call with
// the same flag returns early, so the notice goes out at most once. The sink is called after the
// mutex is freed.
void HistoryNotice::settle(bool& flag) {
  bool send = false;
  {
    std::lock_guard lock(mutex_);
    if (flag) return;
    flag = true;
    send = failed_ && released_;
  }
  if (send && events_) events_(event::Notice{std::string(HISTORY_NOT_SAVED)});
}

// The text is a snapshot of the table under the caller's lock, so later changes need a call of
// their own. The callback shares ownership of the notice; if the caller lets go of it without
// release(), a failed write is never reported.
Result<std::shared_ptr<HistoryNotice>> queue_history(const Core& core, CoreState& state) {
  auto text = write_history(state.jobs);
  if (!text) return std::unexpected(text.error());
  ++state.history_writes;
  auto notice = std::make_shared<HistoryNotice>(core.events);
  core.store().write(core.data_dir, std::string(HISTORY_FILE), to_bytes(*text), std::string(HISTORY_NOT_SAVED),
                     [notice](const Status& written) {
                       if (!written) notice->failed();
                     });
  return notice;
}

std::vector<Job> load_history(const std::filesystem::path& data_dir, bool* damaged) {
  const auto path = data_dir / HISTORY_FILE;
  // Moves an unreadable file aside; a rename that fails loses nothing more than before.
  const auto set_aside = [&] {
    // Without `damaged` the file stays where it is; with it, the flag tells whether the move
    // worked.
    if (!damaged) return;
    *damaged = base::rename_replace(path, data_dir / DAMAGED_HISTORY_FILE).has_value();
  };
  auto bytes = base::read_file_capped(path, MAX_HISTORY_FILE);
  if (!bytes) {
    const Error& error = bytes.error();
    // A missing file, a folder or a link counts as no history rather than a damaged one, so it is
    // neither moved nor reported.
    const bool absent = error.code == ENOENT || error.code == EISDIR || base::is_link_or_special(error);
    if (!absent) set_aside();
    return {};
  }
  json::ReadOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepLast;
  auto parsed = json::parse_strict(as_text(*bytes), options);
  if (!parsed || !parsed->is_array()) {
    set_aside();
    return {};
  }

  std::vector<Job> jobs;
  std::unordered_set<std::string> seen;
  // Goes from the newest entry to the oldest, so that the cap and the check for repeated ids both
  // favour newer ones. With ids stored as A, B, A, the last A is taken, then B, and the first A is
  // refused; the reverse at the end gives B, A. A refused entry is skipped and does not count
  // towards the cap.
  for (auto element = parsed->rbegin(); element != parsed->rend(); ++element) {
    if (jobs.size() == MAX_FINISHED_JOBS) break;
    auto receipt = read_receipt(*element);
    if (!receipt || !accept_history_entry(*receipt, seen)) continue;
    seen.insert(receipt->view.id);
    Job job;
    job.view = std::move(receipt->view);
    job.agent = std::move(receipt->agent);
    job.location = job.view.path;
    // receipt->view has been moved from by now, so the check must use job.view.
    job.sources = loaded_sources(job.view, receipt->sources);
    jobs.push_back(std::move(job));
  }
  std::reverse(jobs.begin(), jobs.end());
  return jobs;
}

// An outgoing job keeps the sources it was given; for an incoming one `current` is ignored and the
// list is made from the saved path and the names. It must therefore run before finish_job cuts the
// names to one.
std::vector<ItemPath> finished_sources(const Job& job, std::vector<ItemPath> current) {
  const JobView& view = job.view;
  if (view.phase != Phase::Done) return {};
  if (!view.incoming) return current;
  if (!view.path) return {};
  return received_images(view);
}

// A single received item is worked out again from the path and its one stored name. With several,
// only the first name was stored, so the stored list is used after filtering: the index must be
// below view.items, the path absolute and an image, and for an incoming job directly inside
// view.path. The first accepted pair of a repeated index wins.
std::vector<ItemPath> loaded_sources(const JobView& view, const std::vector<ItemPath>& stored) {
  if (view.phase != Phase::Done) return {};
  if (view.incoming && view.items == 1) return view.path ? received_images(view) : std::vector<ItemPath>{};
  std::vector<ItemPath> kept;
  for (const auto& [item, path] : stored) {
    if (kept.size() == MAX_IMAGE_ITEMS) break;
    if (item >= view.items || !path.is_absolute() || !gallery::image_kind(path)) {
      continue;
    }
    if (view.incoming && (!view.path || path.parent_path() != *view.path)) continue;
    const bool repeated = std::any_of(kept.begin(), kept.end(),
                                      [&](const ItemPath& k) { return k.first == item; });
    if (!repeated) kept.emplace_back(item, path);
  }
  return kept;
}

namespace {

// Writes history.json without the finished jobs `drop` accepts, then takes them out of the table.
// A job that finished while the file was written queued a history that still lists them: the
// history is then queued again from the table as it is now.
template <class Drop>
runtime::Task<Status> drop_history_entries(Core& core, std::string failure, Drop drop) {
  // The ids are remembered because `drop` can't be asked again after the write: for clear_history
  // it accepts every job, and would also take out one that finished in the meantime.
  std::vector<std::string> dropped;
  PendingWrite pending;
  std::uint64_t queued = 0;
  {
    auto state = core.lock();
    for (const Job& job : state->jobs) {
      if (!job.active() && drop(job)) dropped.push_back(job.view.id);
    }
    auto text = encode_history(state->jobs, [&](const Job& job) { return !drop(job); });
    if (!text) co_return std::unexpected(text.error().wrapped(failure));
    pending = core.store().write(core.data_dir, std::string(HISTORY_FILE), to_bytes(*text), failure);
    queued = ++state->history_writes;
  }
  if (auto written = co_await pending.result(); !written) co_return written;

  auto state = core.lock();
  std::erase_if(state->jobs, [&](const Job& job) {
    return !job.active() && std::find(dropped.begin(), dropped.end(), job.view.id) != dropped.end();
  });
  state.emit_after(event::Change{});
  // If this file was number 5 and a job finished during the wait, queue_history made the counter
  // 6, and that file was encoded while the dropped entries were still in the table.
  if (state->history_writes != queued) {
    auto again = queue_history(core, *state);
    if (!again) {
      state.emit_after(event::Notice{std::string(HISTORY_NOT_SAVED)});
    } else {
      // Its notice, should the write fail, follows the Change.
      state.after([notice = std::move(*again)] { notice->release(); });
    }
  }
  co_return Status{};
}

}  // namespace

runtime::Task<Status> clear_history(Core& core) {
  co_return co_await drop_history_entries(core, "Couldn't clear transfer history.", [](const Job&) { return true; });
}

runtime::Task<Status> remove_history_entry(Core& core, std::string id) {
  {
    // This lock must be gone before the call below, since drop_history_entries takes it itself.
    auto state = core.lock();
    const Job* job = find_job(*state, id);
    if (!job) co_return fail("This entry is no longer in history.");
    if (job->active()) co_return fail("This transfer is still active.");
  }
  // The lambda refers to `id` across the wait, which holds because the parameter lives in this
  // coroutine until it ends.
  co_return co_await drop_history_entries(core, "Couldn't remove this entry from history.",
                                          [&id](const Job& job) { return job.view.id == id; });
}

}  // namespace ostrel::model
