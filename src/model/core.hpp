#pragma once
// Core: the application's one shared state object, built once by load_core and shared by
// reference counting between the shell, every task and the agent service.
//
// Locks, always taken in this order and never held across a co_await: the group-edit lock (held
// by the conversation store through a whole friend or group edit), then the main lock (`lock()`,
// over CoreState), the folder lock, the conversation lock, each released before the next.
// Operations on the friends list, invites and jobs call `emit` only after releasing the main lock.
// The checked build asserts both rules of the main lock: it is never taken twice by one thread,
// and `emit` is never called while it is held.
//
// Long-lived work for Core (connection services, transfers, hellos, probes) runs in `tasks`.
// Shut-down cancels `closing`, awaits the endpoint task, then awaits `tasks.wait_idle()`: each
// tracked task ends once `closing` is cancelled or the endpoint is closed.
//
// `data_dir`, `identity` and `previous` are read-only after the load; the identity's secret is
// wiped when Core is released.

#include <atomic>
#include <cassert>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "model/endpoint_id.hpp"
#include "model/events.hpp"
#include "model/jobs.hpp"
#include "model/peer_link.hpp"
#include "model/profile.hpp"
#include "model/services.hpp"
#include "model/store.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::invite {
class RecordClient;  // the signed-record relay client, made by the endpoint task
}

namespace ostrel::model {

inline constexpr std::string_view IDENTITY_FILE = "identity";
inline constexpr std::string_view EARLIER_DOWNLOADS = "EmberQuail";
inline constexpr std::string_view CLOSING_MESSAGE = "Ostrel is closing.";

// The data behind the main lock.
struct CoreState {
  Profile profile;
  std::vector<Job> jobs;  // arrival order; active jobs and at most 100 finished ones
  std::unordered_map<EndpointId, PeerLink, EndpointIdHash> links;
  std::unordered_set<EndpointId, EndpointIdHash> greeting;  // hellos in flight
  bool offline = false;
  // History writes queued so far: a history edit that waited for its write sees from it whether
  // another write was queued meanwhile.
  std::uint64_t history_writes = 0;
  // The highest capability level (1 to 4) this installation asks for in its hellos and grants in
  // its answers. Always 4 in the program; tests lower it to exercise the older offer kinds.
  int hello_level = 4;
  // The clock that ages the links and times every wait of the network tasks; tests put a manual
  // clock here before those tasks start.
  runtime::Clock* clock = &runtime::real_clock();
};

class Core;

// A hold of the main lock with access to the state behind it (Core::lock). Events queued with
// emit_after, and actions queued with after, go out when the hold ends, in the order queued,
// after the lock is released: this is where the job table's transitions send what they report.
// One thread uses a hold at a time; it must not be kept across a co_await.
class StateLock {
 public:
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // A sink that throws has its exception passed on, to the task's tracker, unless the hold ends
  // because of another exception already on its way, which then goes on alone.
  ~StateLock() noexcept(false) {
    if (std::uncaught_exceptions() == unwinding_) {
      unlock();
      return;
    }
    try {
      unlock();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the first exception is the one to report
    }
  }

  CoreState* operator->() const { return state_; }
  CoreState& operator*() const { return *state_; }
  // Nothing for no event: a transition that changed nothing reports nothing.
  void emit_after(std::optional<CoreEvent> event) {
    if (event) after_.emplace_back(std::move(*event));
  }
  // Runs `action` once the lock is released, after the events queued before it; it may take the
  // lock again.
  void after(std::function<void()> action) { after_.emplace_back(std::move(action)); }
  // Releases the lock early and sends the queued events; the object must not be used afterwards.
  void unlock();

 private:
  friend class Core;
  StateLock(const Core& core, std::mutex& mutex, CoreState& state);
  const Core* core_;
  std::unique_lock<std::mutex> lock_;
  CoreState* state_;
  std::vector<std::variant<CoreEvent, std::function<void()>>> after_;
  const int unwinding_ = std::uncaught_exceptions();  // exceptions in flight when the hold began
};

class Core {
 public:
  using StateLock = model::StateLock;

  Core(std::filesystem::path data_dir, crypto::KeyPair identity,
       std::optional<std::filesystem::path> previous, EventSink events, CoreState state,
       std::shared_ptr<Conversations> social, std::shared_ptr<FolderStore> folders,
       StoreFs& store_fs = real_store_fs());
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::filesystem::path data_dir;
  const crypto::KeyPair identity;
  const EndpointId endpoint_id;  // the identity's public key
  const std::optional<std::filesystem::path> previous;
  const EventSink events;
  runtime::CancellationToken closing;
  runtime::Notify greet;  // wakes the greeting loop after a profile change
  runtime::Broadcast link_up;  // signalled whenever a link to a peer is stored
  runtime::SetOnce<std::shared_ptr<invite::RecordClient>> record_client;
  const std::shared_ptr<Conversations> social;
  const std::shared_ptr<FolderStore> folders;
  runtime::TaskTracker tasks;  // failures go to standard error

  // Takes the main lock; the calling thread must not hold it already.
  StateLock lock() {
    assert(!holds_lock());
    return StateLock(*this, mutex_, state_);
  }
  // Whether the calling thread holds the main lock (for assertions).
  bool holds_lock() const { return lock_owner_.load() == std::this_thread::get_id(); }

  // The writer of history.json and the transfer records. Queue under the main lock, await after
  // releasing it.
  StoreWriter& store() const { return *store_; }

  // Hands `event` to the shell's sink. Call only with no lock of Core held.
  void emit(CoreEvent event) const;
  void changed() const { emit(event::Change{}); }

 private:
  friend class model::StateLock;
  std::mutex mutex_;
  mutable std::atomic<std::thread::id> lock_owner_;  // set while a thread holds mutex_
  CoreState state_;
  // Last: destroyed first, after running what is still queued.
  const std::unique_ptr<StoreWriter> store_;
};

inline StateLock::StateLock(const Core& core, std::mutex& mutex, CoreState& state)
    : core_(&core), lock_(mutex), state_(&state) {
  core.lock_owner_.store(std::this_thread::get_id());
}

inline void StateLock::unlock() {
  if (lock_.owns_lock()) {
    core_->lock_owner_.store(std::thread::id{});
    lock_.unlock();
  }
  auto queued = std::move(after_);
  after_.clear();
  for (auto& item : queued) {
    if (auto* event = std::get_if<CoreEvent>(&item)) {
      core_->emit(std::move(*event));
    } else {
      std::get<std::function<void()>>(item)();
    }
  }
}

// Builds Core from the data directory: identity, friends.json (with the download-folder
// migration), the history, the saved transfer records, the conversations and the shared folders,
// in that order. The first failure stops the start with its error.
Result<std::shared_ptr<Core>> load_core(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& downloads, EventSink events,
                                        const Loaders& loaders = {});

}  // namespace ostrel::model
