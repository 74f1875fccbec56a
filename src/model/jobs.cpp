/*
 * Keeps the table of transfers: makes jobs, moves them between phases and ends them. Functions
 * given a Job or the CoreState work under the main lock their caller holds and leave sending the
 * event to it, while those given the Core but no lock take it themselves. The phase transitions
 * skip a job that is no longer active, so a late call can't revive it. finish_job takes an active
 * job out, applies the outcome, puts it back at the end and queues the history.
 */
#include "model/jobs.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "model/core.hpp"
#include "model/helpers.hpp"
#include "model/history.hpp"

namespace ostrel::model {

std::atomic<bool> updating{false};

namespace {

// Indexed by the value of Phase, so the order must follow the enum. The history reader matches
// stored texts against these names too: after a renaming, entries with the old text would no
// longer load.
constexpr std::array<std::string_view, 10> PHASE_NAMES = {
    "queued", "waiting", "incoming", "sending", "receiving",
    "saving", "done",    "failed",   "declined", "cancelled"};

constexpr std::string_view EXPIRED_OFFER = "This offer has expired.";

// Stops at the largest value instead of wrapping: for a = MAX - 1 and b = 3, a is above MAX - 3,
// so the result is MAX. The test subtracts because a + b could itself overflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  return a > MAX - b ? MAX : a + b;
}

// Runs the transition `change` on the first active job with `id` under the main lock and sends
// its event after releasing it.
template <class F>
void update_active_job(Core& core, std::string_view id, F&& change) {
  auto state = core.lock();
  if (Job* job = find_active_job(*state, id)) state.emit_after(change(*job));
}

}  // namespace

std::string_view phase_name(Phase phase) { return PHASE_NAMES[static_cast<std::size_t>(phase)]; }

std::optional<Phase> parse_phase(std::string_view name) {
  for (std::size_t i = 0; i < PHASE_NAMES.size(); ++i) {
    if (PHASE_NAMES[i] == name) return static_cast<Phase>(i);
  }
  return std::nullopt;
}

// The pointer goes into the vector of jobs, so it holds only until a job is added or erased, and
// only under the lock.
Job* find_job(CoreState& state, std::string_view id) {
  for (Job& job : state.jobs) {
    if (job.view.id == id) return &job;
  }
  return nullptr;
}

Job* find_active_job(CoreState& state, std::string_view id) {
  for (Job& job : state.jobs) {
    if (job.view.id == id && job.active()) return &job;
  }
  return nullptr;
}

Job new_job(const EndpointId& peer, std::string name, const files::Manifest& manifest,
            std::optional<AnswerSender> answer) {
  Job job;
  JobView& view = job.view;
  bool has_folder = false;
  std::vector<std::string> names;
  std::vector<bool> folders;
  // Only entries without a slash are items, but files at any depth go into count and size. A
  // folder a without bytes, a/x of 5 bytes and b of 7 give items 2, count 2 and size 12.
  for (const files::Entry& entry : manifest.entries) {
    if (entry.path.find('/') == std::string::npos) {
      names.push_back(entry.path);
      folders.push_back(entry.is_folder());
      has_folder = has_folder || entry.is_folder();
    }
    if (entry.bytes) {
      ++view.count;
      view.size = saturating_add(view.size, *entry.bytes);
    }
  }
  view.items = names.size();
  view.names = std::move(names);
  view.folders = std::move(folders);
  view.id = random_id();
  view.peer = peer.to_text();
  view.name = std::move(name);
  view.incoming = answer.has_value();
  view.phase = view.incoming ? Phase::Incoming : Phase::Queued;
  // The full listing is kept only for an offer with a folder, whose name alone doesn't show what
  // is inside; answer_offer, cancel_job and finish_job let go of it.
  if (view.incoming && has_folder) job.entries = manifest.entries;
  job.answer = std::move(answer);
  return job;
}

Status add_job(CoreState& state, Job job) {
  if (updating.load()) return fail("Ostrel is updating.");
  // The new job is not in the table yet, so having reached the maximum already refuses it.
  // Finished jobs don't count.
  const auto active = std::count_if(state.jobs.begin(), state.jobs.end(),
                                    [](const Job& j) { return j.active(); });
  if (static_cast<std::size_t>(active) >= MAX_ACTIVE_JOBS) {
    return fail("Finish a transfer before starting another.");
  }
  state.jobs.push_back(std::move(job));
  return {};
}

void set_job_meta(const Meta& meta, Job& job) {
  job.view.shared = meta.id;
  job.view.note = meta.note;
  job.view.hours = meta.hours;
  job.view.expires = offer_expiry(meta);
}

JobEvent offer_waiting(Job& job, const Meta& meta, bool modern) {
  if (!job.active()) return std::nullopt;
  set_job_meta(meta, job);
  // The two resets must follow set_job_meta, which writes both fields; an offer already accepted
  // shows no expiry.
  if (!modern) job.view.shared.reset();
  if (job.record && job.record->accepted) job.view.expires.reset();
  job.view.phase = Phase::Waiting;
  job.view.paused = false;
  return event::Change{};
}

JobEvent accepted_sending(Job& job) {
  if (!job.active()) return std::nullopt;
  job.view.expires.reset();
  job.view.phase = Phase::Sending;
  return event::Change{};
}

JobEvent accepted_receiving(Job& job, Record record) {
  if (!job.active()) return std::nullopt;
  job.record = std::move(record);
  job.view.phase = Phase::Receiving;
  job.view.expires.reset();
  return event::Change{};
}

JobEvent interrupted(Job& job) {
  if (!job.active()) return std::nullopt;
  // Unlike pause_job, which goes back to Queued, this shows Receiving; with `paused` set,
  // cancel_job ends an incoming job at once.
  job.view.paused = true;
  job.view.speed.reset();
  job.view.phase = Phase::Receiving;
  return event::Change{};
}

JobEvent resumed(Job& job) {
  if (!job.active()) return std::nullopt;
  job.view.paused = false;
  return event::Change{};
}

JobEvent offer_edited(Job& job) {
  if (!job.active() || !job.record) return std::nullopt;
  const Meta& meta = job.record->meta;
  job.view.hours = meta.hours;
  job.view.note = meta.note;
  job.view.expires = offer_expiry(meta);
  return event::Change{};
}

JobEvent receive_speed(Job& job, std::uint64_t bytes_per_second) {
  // A speed measured late, once the job is saving or finished, is dropped; it would otherwise
  // bring back the value those steps cleared.
  if (job.phase() != Phase::Receiving) return std::nullopt;
  job.view.speed = bytes_per_second;
  return event::Speed{job.id(), bytes_per_second};
}

// Takes the job out in whatever phase, with no outcome and no history queued.
JobEvent discard_job(CoreState& state, std::string_view id) {
  auto found = std::find_if(state.jobs.begin(), state.jobs.end(), [&](const Job& job) { return job.view.id == id; });
  if (found == state.jobs.end()) return std::nullopt;
  state.jobs.erase(found);
  return event::Change{};
}

// The event is returned even when no job has the id.
CoreEvent store_progress(CoreState& state, std::string_view id, std::uint64_t bytes) {
  if (Job* job = find_job(state, id)) job->view.progress = bytes;
  return event::Progress{std::string(id), bytes};
}

void set_job_saving(Core& core, std::string_view id) {
  update_active_job(core, id, [](Job& job) -> JobEvent {
    job.view.phase = Phase::Saving;
    job.view.progress = job.view.size;
    job.view.speed.reset();
    return event::Change{};
  });
}

void apply_job_meta(Core& core, std::string_view id, const Meta& meta) {
  update_active_job(core, id, [&](Job& job) -> JobEvent {
    set_job_meta(meta, job);
    return event::Change{};
  });
}

void pause_job(Core& core, std::string_view id) {
  update_active_job(core, id, [](Job& job) -> JobEvent {
    job.view.phase = Phase::Queued;
    job.view.paused = true;
    job.view.speed.reset();
    return event::Change{};
  });
}

void set_job_receiving(Core& core, std::string_view id) {
  update_active_job(core, id, [](Job& job) -> JobEvent {
    job.view.phase = Phase::Receiving;
    return event::Change{};
  });
}

void set_job_sending(Core& core, std::string_view id) {
  update_active_job(core, id, [](Job& job) -> JobEvent {
    job.view.phase = Phase::Sending;
    return event::Change{};
  });
}

Status answer_offer(Core& core, std::string_view id, bool accept) {
  auto state = core.lock();
  Job* job = find_job(*state, id);
  if (!job) return fail("Transfer ended.");
  if (job->token.is_cancelled()) return fail(std::string(EXPIRED_OFFER));
  if (job->view.expires && *job->view.expires <= unix_now()) return fail(std::string(EXPIRED_OFFER));
  if (!job->answer) return fail("You've already answered.");
  // The sender is moved out and cleared before it is used, so an answer can be tried only once,
  // even if this send fails.
  AnswerSender answer = std::move(*job->answer);
  job->answer.reset();
  job->entries.reset();
  job->previews.clear();
  if (!answer.send(accept)) return fail(std::string(EXPIRED_OFFER));
  return {};
}

void cancel_job(Core& core, std::string_view id) {
  auto state = core.lock();
  Job* job = find_job(*state, id);
  if (!job) return;
  job->entries.reset();
  job->token.cancel();
  if (job->record) queue_delete_record(core, job->view.id);
  // For other jobs this function only cancels the token and leaves them in the table. The id is
  // copied because finish_job moves the job out of the table, after which `job` must not be used.
  if ((job->view.incoming && job->view.paused) || job->deliver) {
    const std::string finish = job->view.id;
    finish_job(core, state, finish, Outcome::cancelled());
  }
}

void finish_job(Core& core, std::string_view id, Outcome outcome) {
  auto state = core.lock();
  finish_job(core, state, id, std::move(outcome));
}

void finish_job(Core& core, StateLock& state, std::string_view id, Outcome outcome) {
  auto& jobs = state->jobs;
  auto place = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.view.id == id && j.active(); });
  if (place == jobs.end()) return;
  Job job = std::move(*place);
  // The job is put back at the end further down, so finished jobs stand in the order they ended;
  // the removal of the oldest relies on that.
  jobs.erase(place);
  const bool had_record = job.record.has_value();
  job.record.reset();
  job.deliver = false;
  job.answer.reset();
  job.entries.reset();
  job.previews.clear();
  job.view.paused = false;
  job.view.finished = unix_now();
  job.view.speed.reset();

  if (auto* error = std::get_if<Error>(&outcome.value)) {
    job.view.phase = Phase::Failed;
    job.view.error = error->message;
  } else {
    auto& final = std::get<Outcome::Final>(outcome.value);
    // Only a final phase can end a job; anything else counts as a cancellation.
    job.view.phase = is_active(final.phase) ? Phase::Cancelled : final.phase;
    if (job.view.phase == Phase::Done) {
      job.view.progress = job.view.size;
      if (job.view.incoming) {
        job.view.path = final.path;
        job.location = final.path;
      }
    }
  }
  // Must stand after the outcome, whose phase and path it reads, and before the names are cut. It
  // reads only the view of `job`, so the sources can be moved into the same call.
  job.sources = finished_sources(job, std::move(job.sources));
  job.view.names.truncate(1);
  job.view.folders.truncate(1);
  const std::string job_id = job.view.id;
  jobs.push_back(std::move(job));

  const auto finished = std::count_if(jobs.begin(), jobs.end(),
                                      [](const Job& j) { return !j.active(); });
  // Each call adds one finished job, so removing one is enough to keep the limit.
  if (static_cast<std::size_t>(finished) > MAX_FINISHED_JOBS) {
    auto oldest = std::find_if(jobs.begin(), jobs.end(), [](const Job& j) { return !j.active(); });
    jobs.erase(oldest);
  }
  auto history = queue_history(core, *state);
  if (had_record) queue_delete_record(core, job_id);
  state.emit_after(event::Change{});
  if (!history) {
    state.emit_after(event::Notice{std::string(HISTORY_NOT_SAVED)});
  } else {
    // Its notice, should the write fail, follows the Change.
    state.after([notice = std::move(*history)] { notice->release(); });
  }
}

}  // namespace ostrel::model
