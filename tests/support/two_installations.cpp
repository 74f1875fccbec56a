#include "support/two_installations.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "model/snapshot.hpp"

namespace ostrel::testing {

model::EventSink EventLog::sink() {
  return [this](model::CoreEvent event) {
    std::lock_guard lock(mutex_);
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
  return false;
}

std::optional<model::ContactStatus> Installation::status_of(const model::EndpointId& peer) {
  auto state = core->lock();
  auto found = state->profile.contacts.find(peer);
  if (found == state->profile.contacts.end()) return std::nullopt;
  return found->second.status;
}

bool Installation::bound() {
  std::lock_guard lock(mutex);
  return endpoint.has_value();
}

TwoInstallations::TwoInstallations(runtime::Clock* clock, RuntimeThreads threads, model::StoreFs* store_fs)
    : runtime(threads.executor, threads.blocking), clock_(clock), store_fs_(store_fs) {
  if (threads.per_side) b_runtime_.emplace(threads.executor, threads.blocking);
  load(a, "a");
  load(b, "b");
}

TwoInstallations::~TwoInstallations() {
  for (Installation* side : {&a, &b}) {
    if (side->task.valid() && !side->task.is_finished()) stop(*side);
  }
  if (b_runtime_) b_runtime_->shutdown();
  runtime.shutdown();
}

runtime::Runtime& TwoInstallations::runtime_of(const Installation& side) {
  return &side == &b && b_runtime_ ? *b_runtime_ : runtime;
}

void TwoInstallations::load(Installation& side, const std::string& label) {
  side.label = label;
  auto core = model::load_core(side.dir / "data", side.dir / "downloads", side.log.sink(),
                               model::Loaders{.load_conversations = {}, .load_folders = {}, .store_fs = store_fs_});
  if (!core) {
    ADD_FAILURE() << "load_core: " << core.error().describe();
    return;
  }
  side.core = *core;
  side.id = side.core->endpoint_id;
  if (clock_ != nullptr) side.core->lock()->clock = clock_;
}

namespace {

// An endpoint that is found only through the harness's address book.
runtime::Task<Result<p2p::ReachableEndpoint>> bind_on_loopback(crypto::SecretKey secret,
                                                               std::vector<std::string> alpns) {
  p2p::EndpointConfig config;
  config.secret = secret;
  config.alpns = std::move(alpns);
  config.finder.discovery.reset();
  co_return co_await config.bind();
}

}  // namespace

void TwoInstallations::start(Installation& side, net::EndpointServices services) {
  services.addresses = addresses;
  if (!services.bind) services.bind = bind_on_loopback;
  launch(side, std::move(services));
}

void TwoInstallations::start_with_preset(Installation& side, net::EndpointServices services) {
  services.addresses.reset();
  launch(side, std::move(services));
}

void TwoInstallations::launch(Installation& side, net::EndpointServices services) {
  auto book = addresses;
  Installation* where = &side;
  services.on_bound = [book, where](const net::PeerEndpoint& endpoint) {
    book->set(where->id, {asio::ip::make_address("127.0.0.1"), endpoint.endpoint.port()});
    std::lock_guard lock(where->mutex);
    where->endpoint = endpoint;
  };
  side.task = runtime::spawn(runtime_of(side).executor(), net::run_endpoint(side.core, std::move(services)));
  EXPECT_TRUE(wait_until([&] { return side.bound(); })) << side.label << " did not bind";
}

void TwoInstallations::stop(Installation& side) {
  side.core->closing.cancel();
  auto ended = runtime_of(side).block_on(side.task.join());
  EXPECT_TRUE(ended) << side.label << ": " << ended.error().describe();
}

void TwoInstallations::restart(Installation& side, net::EndpointServices services) {
  if (side.task.valid() && !side.task.is_finished()) stop(side);
  {
    std::lock_guard lock(side.mutex);
    side.endpoint.reset();
  }
  side.core.reset();
  load(side, side.label);
  start(side, std::move(services));
}

bool TwoInstallations::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ostrel::testing
