#pragma once
// The transfer job table: every transfer in either direction and any state is one Job in
// CoreState::jobs, guarded by Core's main lock. The table holds the active transfers and at most
// 100 finished ones (the transfer history), in arrival order: add_job appends, finish_job moves
// the finishing job to the end.
//
// new_job, add_job and the transitions work without taking the lock (their caller holds it);
// every other operation takes the main lock itself and reports Change after releasing it.
//
// A job's view changes only here. The transfer tasks change it through the transitions, which
// apply one named change under the lock and give the event to send once it is released
// (StateLock::emit_after), or through TransferJob (model/transfer_job.hpp). Ending a job and the
// history edits send theirs the same way.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "files/manifest.hpp"
#include "model/agent_request.hpp"
#include "model/endpoint_id.hpp"
#include "model/events.hpp"
#include "model/meta.hpp"
#include "model/outbox/record.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"

namespace ostrel::model {

class Core;
struct CoreState;
class StateLock;

inline constexpr std::size_t MAX_ACTIVE_JOBS = 16;
inline constexpr std::size_t MAX_FINISHED_JOBS = 100;

// Set once by the updater when it starts installing a release, never cleared; while set no
// transfer job is added.
extern std::atomic<bool> updating;

// The value is also the order; below Done a job is active.
enum class Phase : std::uint8_t {
  Queued,
  Waiting,
  Incoming,
  Sending,
  Receiving,
  Saving,
  Done,
  Failed,
  Declined,
  Cancelled,
};

std::string_view phase_name(Phase phase);
std::optional<Phase> parse_phase(std::string_view name);
inline bool is_active(Phase phase) { return phase < Phase::Done; }

// (item index, text): an item index counts the offer's top-level entries.
using ItemPath = std::pair<std::uint64_t, std::filesystem::path>;
using ItemText = std::pair<std::uint64_t, std::string>;

// An immutable list shared, not copied, when its holder is copied: a job's item names run to
// 10,000, and every snapshot copies every view while it holds the main lock.
template <class T>
class SharedList {
 public:
  SharedList() = default;
  SharedList(std::vector<T> items)  // NOLINT: implicit, so a list can be given as a vector
      : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  const std::vector<T>& get() const { return items_ ? *items_ : none(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  decltype(auto) operator[](std::size_t i) const { return get()[i]; }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }

  // Keeps only the first `n` items, in storage of their own.
  void truncate(std::size_t n) {
    if (size() > n) *this = SharedList(std::vector<T>(begin(), begin() + static_cast<std::ptrdiff_t>(n)));
  }

  friend bool operator==(const SharedList& a, const SharedList& b) { return a.get() == b.get(); }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return a.get() == b; }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> none;
    return none;
  }
  std::shared_ptr<const std::vector<T>> items_;
};

// The part of a job the pages see.
struct JobView {
  std::string id;                       // local random id
  std::optional<std::string> shared;    // the transfer id both peers use
  std::string note;
  std::uint16_t hours = 12;
  std::optional<std::uint64_t> expires;
  bool paused = false;
  std::string peer;  // the friend's endpoint id, 64 hex digits
  std::string name;  // the friend's name when the job was made
  bool incoming = false;
  std::uint64_t items = 0;
  SharedList<std::string> names;  // top-level item names; a finished job keeps the first only
  SharedList<bool> folders;
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t progress = 0;
  std::optional<std::uint64_t> speed;
  Phase phase = Phase::Queued;
  std::optional<std::string> error;
  std::optional<std::uint64_t> finished;
  std::optional<std::filesystem::path> path;
  std::vector<ItemText> images;  // never stored; computed when a view is handed out
};

using AnswerSender = runtime::OneshotSender<bool>;

struct Job {
  JobView view;
  std::optional<AnswerSender> answer;  // an incoming offer still waiting for the user
  std::optional<Record> record;        // present while the job's record file exists
  std::vector<ItemPath> sources;       // image items and their local files
  std::vector<ItemText> previews;      // an incoming offer's previews as received
  std::optional<AgentRequest> agent;
  std::optional<std::filesystem::path> location;  // a done incoming job's saved path
  std::optional<std::vector<files::Entry>> entries;  // an incoming folder offer's whole list
  runtime::CancellationToken token;
  bool deliver = false;  // restored outgoing job whose delivery has not started

  const std::string& id() const { return view.id; }
  Phase phase() const { return view.phase; }
  bool active() const { return is_active(view.phase); }
};

// What ends a job: an error (failed, with the error's own message) or a final phase, with the
// saved path of a done incoming job.
struct Outcome {
  struct Final {
    Phase phase = Phase::Done;
    std::optional<std::filesystem::path> path;
  };
  std::variant<Error, Final> value;

  static Outcome failed(Error error) { return Outcome{std::move(error)}; }
  static Outcome done(std::optional<std::filesystem::path> path = std::nullopt) {
    return Outcome{Final{Phase::Done, std::move(path)}};
  }
  static Outcome declined() { return Outcome{Final{Phase::Declined, std::nullopt}}; }
  static Outcome cancelled() { return Outcome{Final{Phase::Cancelled, std::nullopt}}; }

  bool is_done() const {
    const auto* final = std::get_if<Final>(&value);
    return final != nullptr && final->phase == Phase::Done;
  }
};

// A job for an offer; incoming when an answer sender is given. Pure.
Job new_job(const EndpointId& peer, std::string name, const files::Manifest& manifest,
            std::optional<AnswerSender> answer = std::nullopt);

// Appends `job`; the caller holds the main lock and reports Change after releasing it.
// "Ostrel is updating." or "Finish a transfer before starting another.".
Status add_job(CoreState& state, Job job);

// Copies an offer's metadata into a job (shared, note, hours, expires). The caller holds the
// main lock or owns the job.
void set_job_meta(const Meta& meta, Job& job);

// What a transition reports once the lock is released; nothing when it changed nothing.
using JobEvent = std::optional<CoreEvent>;

// Transitions. Each changes `job`, whose caller holds the main lock, and gives the event to send
// after the lock is released. None pulls a finished job back: on a finished job each changes
// nothing and gives nothing.
//
// The outgoing offer is about to be written: the offer's Meta (without the shared id on a link
// older than the newest, and without expiry once the receiver has accepted), phase waiting, no
// longer paused.
[[nodiscard]] JobEvent offer_waiting(Job& job, const Meta& meta, bool modern);
// The receiver accepted a reliable offer, whose record says so: phase sending, no expiry.
[[nodiscard]] JobEvent accepted_sending(Job& job);
// The user accepted a reliable offer, whose record `record` is saved: phase receiving, no expiry.
[[nodiscard]] JobEvent accepted_receiving(Job& job, Record record);
// An accepted incoming transfer lost its connection: it stays receiving, paused, without speed.
[[nodiscard]] JobEvent interrupted(Job& job);
// The sender offered an interrupted transfer again and its receive resumes: no longer paused.
[[nodiscard]] JobEvent resumed(Job& job);
// The record's Meta was edited and saved: the view's hours, note and expiry follow it (the shared
// id stays). Nothing without a record.
[[nodiscard]] JobEvent offer_edited(Job& job);
// The receive rate of a job in phase receiving, with Speed; nothing in any other phase.
[[nodiscard]] JobEvent receive_speed(Job& job, std::uint64_t bytes_per_second);
// Takes the first job with `id` out of the table without making it history: a job that never
// really began (an offer its sender left before it was answered, a send whose record could not
// be saved, a receive without a record at shut-down) leaves no trace. Change, or nothing when
// there is no such job. The caller holds the main lock.
[[nodiscard]] JobEvent discard_job(CoreState& state, std::string_view id);
// Stores `bytes` as the progress of the first job with `id`, in any phase (none when there is no
// such job), and gives Progress even then: a page still showing the job hears the figure.
[[nodiscard]] CoreEvent store_progress(CoreState& state, std::string_view id, std::uint64_t bytes);

// Phase setters. Each acts on the first active job with that id only (a finished job is never
// pulled back), changes nothing for an unknown id and reports Change after unlocking.
void set_job_saving(Core& core, std::string_view id);
void apply_job_meta(Core& core, std::string_view id, const Meta& meta);
void pause_job(Core& core, std::string_view id);
void set_job_receiving(Core& core, std::string_view id);
void set_job_sending(Core& core, std::string_view id);

// "Transfer ended.", "This offer has expired." or "You've already answered.".
Status answer_offer(Core& core, std::string_view id, bool accept);
// Cancels the job's token (its task ends it) and removes its record; a job no task drives (an
// interrupted incoming one, a restored delivery not started) is finished cancelled in the same
// hold of the lock.
void cancel_job(Core& core, std::string_view id);
// Ends the first active job with `id` with `outcome` in the caller's hold `state` of `core`'s
// main lock: the job moves to the end of the table as history (the oldest finished job beyond
// 100 dropped), history.json and the record's removal are queued, and Change, then the notice of
// a failed history write, go out when the hold ends. Nothing for an unknown or finished job.
void finish_job(Core& core, StateLock& state, std::string_view id, Outcome outcome);
// The same in a hold of its own.
void finish_job(Core& core, std::string_view id, Outcome outcome);

// The first job with that id (any phase), or nullptr. The caller holds the main lock.
Job* find_job(CoreState& state, std::string_view id);
// The first active job with that id, or nullptr. The caller holds the main lock.
Job* find_active_job(CoreState& state, std::string_view id);

}  // namespace ostrel::model
