/*
 * Runs one or two Cores with their endpoint tasks inside a test process and lets them dial each
 * other on loopback. Loading a side gives it a Core and an id; launching it spawns the endpoint
 * task, whose on_bound callback enters the bound port in the address book under that id and then
 * sets the endpoint that bound() polls. A side must therefore be loaded before it is started. A
 * restart ends the running task before it drops the Core and loads the next one from the same
 * directory.
 */
#include "support/two_installations.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "model/snapshot.hpp"

namespace ostrel::testing {

model::EventSink EventLog::sink() {
  // The sink keeps a pointer to this log, so the log must stay in place while a Core can still
  // report. A reloaded Core gets a sink to the same log: events from before a restart stay in it.
  return [this](model::CoreEvent event) {
    std::lock_guard lock(mutex_);
    // The time is taken under the lock, so the entries stand in the order of their times.
    events_.push_back({std::chrono::steady_clock::now(), std::move(event)});
  };
}

std::vector<model::CoreEvent> EventLog::events() const {
  std::lock_guard lock(mutex_);
  std::vector<model::CoreEvent> all;
  for (const auto& e : events_) all.push_back(e.event);
  return all;
}

bool Installation::shows_online(const model::EndpointId& peer) {
  const std::string text = peer.to_text();
  for (const auto& row : model::build_snapshot(*core).contacts) {
    if (row.id == text) return row.online;
  }
  // A peer with no contact row counts as offline too.
  return false;
}

std::optional<model::ContactStatus> Installation::status_of(const model::EndpointId& peer) {
  // Held until the return, so that the iterator stays valid while the status is copied out.
  auto state = core->lock();
  auto found = state->profile.contacts.find(peer);
  if (found == state->profile.contacts.end()) return std::nullopt;
  return found->second.status;
}

bool Installation::bound() {
  std::lock_guard lock(mutex);
  return endpoint.has_value();
}

namespace {

// Loads `side`'s Core from its data directory, as a starting program would.
void load_side(Installation& side, const std::string& label, runtime::Clock* clock, model::StoreFs* store_fs) {
  // On a reload `label` refers to side.label itself, which std::string's assignment allows.
  side.label = label;
  auto core = model::load_core(side.dir / "data", side.dir / "downloads", side.log.sink(),
                               model::Loaders{.load_conversations = {}, .load_folders = {}, .store_fs = store_fs});
  if (!core) {
    ADD_FAILURE() << "load_core: " << core.error().describe();
    return;
  }
  side.core = *core;
  side.id = side.core->endpoint_id;
  // Set before the endpoint task is spawned, so the task never runs on another clock.
  if (clock != nullptr) side.core->lock()->clock = clock;
}

// An endpoint that is found only through the harness's address book.
runtime::Task<Result<p2p::ReachableEndpoint>> bind_on_loopback(crypto::SecretKey secret,
                                                               std::vector<std::string> alpns) {
  p2p::EndpointConfig config;
  config.secret = secret;
  config.alpns = std::move(alpns);
  config.finder.discovery.reset();
  co_return co_await config.bind();
}

// Where `book` finds `side` once its endpoint is bound: loopback, at the bound port.
void launch_side(Installation& side, runtime::Runtime& runtime, std::shared_ptr<net::StaticAddressBook> book,
                 net::EndpointServices services) {
  Installation* where = &side;
  services.on_bound = [book, where](const net::PeerEndpoint& endpoint) {
    // The address goes in before the endpoint is set: once bound() is true, the other side can
    // already look this one up.
    book->set(where->id, {asio::ip::make_address("127.0.0.1"), endpoint.endpoint.port()});
    std::lock_guard lock(where->mutex);
    where->endpoint = endpoint;
  };
  side.task = runtime::spawn(runtime.executor(), net::run_endpoint(side.core, std::move(services)));
  EXPECT_TRUE(TwoInstallations::wait_until([&] { return side.bound(); })) << side.label << " did not bind";
}

void start_on_loopback(Installation& side, runtime::Runtime& runtime, std::shared_ptr<net::StaticAddressBook> book,
                       net::EndpointServices services) {
  services.addresses = book;
  // A bind given by the caller is kept; only an empty one is filled in.
  if (!services.bind) services.bind = bind_on_loopback;
  launch_side(side, runtime, std::move(book), std::move(services));
}

void stop_side(Installation& side, runtime::Runtime& runtime) {
  // The join below waits for the task to end, so the token has to be cancelled first.
  side.core->closing.cancel();
  auto ended = runtime.block_on(side.task.join());
  EXPECT_TRUE(ended) << side.label << ": " << ended.error().describe();
}

// False before the first start and after the task has ended, so the destructors and restarts join
// only a task that still runs.
bool running(const Installation& side) { return side.task.valid() && !side.task.is_finished(); }

// Forgets `side`'s endpoint and Core, then loads the Core again from its data directory.
void reload_side(Installation& side, runtime::Clock* clock, model::StoreFs* store_fs) {
  {
    // Without this reset bound() would stay true from the last run, and launch_side would return
    // before the new port is known.
    std::lock_guard lock(side.mutex);
    side.endpoint.reset();
  }
  side.core.reset();
  load_side(side, side.label, clock, store_fs);
}

}  // namespace

TwoInstallations::TwoInstallations(runtime::Clock* clock, RuntimeThreads threads, model::StoreFs* store_fs)
    : runtime(threads.executor, threads.blocking), clock_(clock), store_fs_(store_fs) {
  if (threads.per_side) b_runtime_.emplace(threads.executor, threads.blocking);
  load_side(a, "a", clock_, store_fs_);
  load_side(b, "b", clock_, store_fs_);
}

TwoInstallations::~TwoInstallations() {
  // Both sides stop while their runtimes still work, since a stop needs the runtime to carry the
  // task to its end.
  for (Installation* side : {&a, &b}) {
    if (running(*side)) stop(*side);
  }
  if (b_runtime_) b_runtime_->shutdown();
  runtime.shutdown();
}

runtime::Runtime& TwoInstallations::runtime_of(const Installation& side) {
  // Sides are told apart by address, so `side` has to be this harness's own `a` or `b`.
  return &side == &b && b_runtime_ ? *b_runtime_ : runtime;
}

void TwoInstallations::start(Installation& side, net::EndpointServices services) {
  start_on_loopback(side, runtime_of(side), addresses, std::move(services));
}

void TwoInstallations::start_with_preset(Installation& side, net::EndpointServices services) {
  // The endpoint gets no book to dial through, yet launch_side still enters the bound port in the
  // harness's own.
  services.addresses.reset();
  launch_side(side, runtime_of(side), addresses, std::move(services));
}

void TwoInstallations::stop(Installation& side) { stop_side(side, runtime_of(side)); }

void TwoInstallations::restart(Installation& side, net::EndpointServices services) {
  if (running(side)) stop(side);
  reload_side(side, clock_, store_fs_);
  start(side, std::move(services));
}

bool TwoInstallations::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so a limit of 0 still tests it once. The deadline
  // follows real time even when the Cores were given another clock.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

LoopbackInstallation::LoopbackInstallation(const std::string& label, RuntimeThreads threads)
    : runtime(threads.executor, threads.blocking) {
  load_side(side, label, nullptr, nullptr);
}

LoopbackInstallation::~LoopbackInstallation() {
  if (running(side)) stop();
  runtime.shutdown();
}

void LoopbackInstallation::start() { start_on_loopback(side, runtime, addresses, {}); }

void LoopbackInstallation::stop() { stop_side(side, runtime); }

void LoopbackInstallation::restart() {
  if (running(side)) stop();
  reload_side(side, nullptr, nullptr);
  start();
}

std::uint16_t LoopbackInstallation::port() {
  std::lock_guard lock(side.mutex);
  // Also 0 during a restart, from the reload until the new endpoint is bound.
  return side.endpoint ? side.endpoint->endpoint.port() : 0;
}

}  // namespace ostrel::testing
