#pragma once
// Two installations in one test process: each a Core with its own data directory and its own
// endpoint task on loopback, dialling the other through a shared address book (the endpoints
// neither publish their records nor listen on the local link). The tasks run on a
// multi-threaded runtime owned by the harness (or one per side); a test waits for a condition
// with wait_until. LoopbackInstallation is one such side alone, for a program that runs one end
// of a road whose other end is another program.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/core.hpp"
#include "model/events.hpp"
#include "net/endpoint.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::testing {

template <class E>
struct Timed {
  std::chrono::steady_clock::time_point at;  // when it was emitted, in real time
  E event;
};

// Every event one Core reported, in order, with the time each arrived.
class EventLog {
 public:
  model::EventSink sink();
  std::vector<model::CoreEvent> events() const;
  template <class T>
  std::vector<T> all() const {
    std::vector<T> found;
    for (auto& e : timed<T>()) found.push_back(std::move(e.event));
    return found;
  }
  template <class T>
  std::vector<Timed<T>> timed() const {
    std::lock_guard lock(mutex_);
    std::vector<Timed<T>> found;
    for (const auto& [at, event] : events_) {
      if (const T* e = std::get_if<T>(&event)) found.push_back({at, *e});
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Timed<model::CoreEvent>> events_;
};

struct Installation {
  std::string label;
  Sandbox dir;
  EventLog log;
  std::shared_ptr<model::Core> core;
  model::EndpointId id;
  runtime::JoinHandle<void> task;
  // Set once the endpoint is bound.
  std::optional<net::PeerEndpoint> endpoint;
  std::mutex mutex;

  // The contact row of `peer` in this installation's snapshot, if any.
  bool shows_online(const model::EndpointId& peer);
  std::optional<model::ContactStatus> status_of(const model::EndpointId& peer);
  bool bound();
};

// The threads of the harness's runtime, which both installations share unless `per_side` gives b
// one of its own. Tests need few; a benchmark gives each side a runtime of its own with the
// program's thread counts (0: the program's defaults), as two programs would have.
struct RuntimeThreads {
  std::size_t executor = 4;
  std::size_t blocking = 2;
  bool per_side = false;  // b gets a second runtime of the same size
};

class TwoInstallations {
 public:
  // `clock`, when given, becomes both Cores' clock; `store_fs`, when given, the file system of
  // both Cores' writers. Both must outlive the harness.
  explicit TwoInstallations(runtime::Clock* clock = nullptr, RuntimeThreads threads = {},
                            model::StoreFs* store_fs = nullptr);
  ~TwoInstallations();

  // First, so that they outlive every task handle below. `runtime` runs a's tasks and those
  // given to run(); b's run on `runtime` too unless the threads were per side.
  runtime::Runtime runtime;
 private:
  std::optional<runtime::Runtime> b_runtime_;

 public:
  Installation a;
  Installation b;
  std::shared_ptr<net::StaticAddressBook> addresses = std::make_shared<net::StaticAddressBook>();

  // Starts the endpoint task of `side` and waits until it is bound; `services` may replace the
  // stand-ins (its address book and on_bound are the harness's; its bind, when empty, binds
  // without a record relay or local discovery).
  void start(Installation& side, net::EndpointServices services = {});
  // The same as the program does it: bound with the library's default preset (the record relay
  // of the settings, local discovery) and dialling by endpoint id, with no address book.
  void start_with_preset(Installation& side, net::EndpointServices services = {});
  // Cancels the closing token of `side` and waits for its endpoint task to end.
  void stop(Installation& side);
  // Stops `side` if it runs, loads a new Core from its data directory (as a restarted program
  // would) and starts its endpoint task again on a new port.
  void restart(Installation& side, net::EndpointServices services = {});

  // Polls `condition` every few milliseconds of real time; false when `limit` passed first.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

  // Runs `task` on the harness's runtime and gives its result.
  template <class T>
  runtime::ResultOf<T> run(runtime::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

 private:
  runtime::Runtime& runtime_of(const Installation& side);

  runtime::Clock* clock_ = nullptr;
  model::StoreFs* store_fs_ = nullptr;
};

// One installation on loopback with a runtime of its own, dialling through an address book of its
// own: the caller enters where the other side listens. Called from one thread.
class LoopbackInstallation {
 public:
  // Loads the Core from a fresh data directory; the runtime has `threads`' counts (per_side is
  // not looked at).
  LoopbackInstallation(const std::string& label, RuntimeThreads threads);
  ~LoopbackInstallation();

  // First, so that it outlives the task handle in `side`.
  runtime::Runtime runtime;
  Installation side;
  std::shared_ptr<net::StaticAddressBook> addresses = std::make_shared<net::StaticAddressBook>();

  // As TwoInstallations does them, with the default stand-ins.
  void start();
  void stop();
  void restart();
  // The port the endpoint is bound to; 0 before it is.
  std::uint16_t port();

  template <class T>
  runtime::ResultOf<T> run(runtime::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
};

}  // namespace ostrel::testing
