// libFuzzer target: what a friend or a stranger sends on a stream of the peer protocol, read by
// an installation of the target's own over a loopback connection. The first byte picks what the
// rest is and who the peer is to this installation:
//   bits 0-1  0: a stream the peer opens (the kind byte and what follows, as the dispatcher reads
//             it: a hello, a probe, offers and their updates), 1: the peer's answer to this
//             installation's hello (the reply frame), 2: what follows the resume position on an
//             accepted transfer (offer updates, the go-ahead), 3: as 0
//   bits 2-3  the peer's contact: none, incoming, outgoing (with this installation's ticket), a
//             friend
//   bit 4     the ticket is one of this installation's unused invites
// Core's clock is a manual one, moved on while the exchange is running, so that no wait lasts.
// After each input the friends list in memory must be what friends.json holds.

#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "fixtures.hpp"
#include "model/core.hpp"
#include "model/profile.hpp"
#include "net/dispatch.hpp"
#include "net/frame.hpp"
#include "net/hello_dial.hpp"
#include "net/peer_endpoint.hpp"
#include "net/protocol.hpp"
#include "net/reliable/receive_resumable.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace model = ostrel::model;
namespace net = ostrel::net;
namespace p2p = ostrel::p2p;
namespace runtime = ostrel::runtime;
namespace fs = std::filesystem;
using ostrel::Bytes;
using ostrel::ByteView;
using ostrel::Status;

namespace {

constexpr std::uint64_t INVITE_EXPIRY = 4'102'444'800;  // 2100

runtime::Task<ostrel::Result<p2p::Endpoint>> bind() {
  std::vector<std::string> alpns = {std::string(net::MAIN_ALPN)};
  co_return co_await p2p::Endpoint::bind(ostrel::crypto::generate_key_pair().secret, std::move(alpns));
}

runtime::Task<ostrel::Result<p2p::Connection>> accept_one(p2p::Endpoint endpoint) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return ostrel::fail("The endpoint is closed.", ostrel::ErrorKind::Closed);
  co_return co_await incoming->accept();
}

// Reads the stream to its end and drops what it holds.
runtime::Task<void> drain(p2p::RecvStream& recv) {
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = co_await recv.read(buffer);
    if (!got || *got == 0) co_return;
  }
}

struct Installation {
  // One executor thread: clang 16, which builds the fuzzers, may touch a coroutine's frame after
  // it suspended, when a second thread may already have resumed it and freed that frame.
  runtime::Runtime rt{1, 2};
  runtime::ManualClock clock;
  fs::path data = ostrel::fuzzing::scratch_folder() / "data";
  std::shared_ptr<model::Core> core;
  p2p::Endpoint ours, theirs;
  p2p::Connection ours_side, theirs_side;  // one connection, as each end holds it
  model::EndpointId peer;
  std::string ticket = ostrel::fuzzing::fixed_transfer_id();

  Installation() {
    core = model::load_core(data, ostrel::fuzzing::scratch_folder() / "Downloads", [](model::CoreEvent) {}).value();
    core->lock()->clock = &clock;
    ours = rt.block_on(bind()).value();
    theirs = rt.block_on(bind()).value();
    peer = net::to_model_id(theirs.id());
  }

  // A live connection between the two, dialled again after one end closed it (a denied hello).
  void connect() {
    if (ours_side && !ours_side.close_reason() && !theirs_side.close_reason()) return;
    auto accepted = runtime::spawn(rt.executor(), accept_one(ours));
    const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"), ours.port());
    theirs_side = rt.block_on(theirs.connect(ours.id(), address, net::MAIN_ALPN)).value();
    ours_side = rt.block_on(accepted.join()).value();
  }

  // The state an input starts from: no jobs, no links, the contact the first byte picks.
  void reset(std::uint8_t choice) {
    auto state = core->lock();
    state->jobs.clear();
    state->links.clear();
    state->greeting.clear();
    model::Profile profile;
    profile.name = "Ann";
    profile.downloads = ostrel::fuzzing::scratch_folder() / "Downloads";
    if ((choice & 0x10) != 0) profile.invites[ticket] = INVITE_EXPIRY;
    switch (choice >> 2 & 3) {
      case 1: profile.contacts[peer] = {"Sam", model::ContactStatus::Incoming, std::nullopt}; break;
      case 2: profile.contacts[peer] = {"Sam", model::ContactStatus::Outgoing, ticket}; break;
      case 3: profile.contacts[peer] = {"Sam", model::ContactStatus::Friend, std::nullopt}; break;
      default: break;
    }
    state->profile = std::move(profile);
    fs::remove(data / model::FRIENDS_FILE);
  }

  // Runs `task` to its end, moving the manual clock on while it waits.
  void run(runtime::Task<void> task) {
    std::atomic<bool> done = false;
    auto wrapped = [](runtime::Task<void> inner, std::atomic<bool>& flag) -> runtime::Task<void> {
      co_await std::move(inner);
      flag = true;
    };
    runtime::spawn_detached(rt.executor(), wrapped(std::move(task), done));
    while (!done) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      clock.advance(std::chrono::milliseconds(100));
    }
  }

  // The friends list in memory is what friends.json holds, when it was written.
  void check_saved_profile() {
    const fs::path file = data / model::FRIENDS_FILE;
    if (!fs::exists(file)) return;
    auto saved = model::read_profile(ostrel::fuzzing::file_text(file));
    if (!saved || *saved != core->lock()->profile) std::abort();
  }
};

// The peer opens a stream, sends `bytes`, ends it and reads what comes back to its end.
runtime::Task<void> peer_writes(Installation& in, ByteView bytes) {
  auto opened = co_await in.theirs_side.open_bi();
  if (!opened) co_return;
  p2p::BiStream peer = std::move(*opened);
  if (co_await peer.send.write_all(bytes)) (void)peer.send.finish();
  co_await drain(peer.recv);
}

// What the peer sends on a stream of its own, served by the dispatcher or read as what follows
// the resume position.
runtime::Task<void> peer_sends(Installation& in, ByteView bytes, bool dispatch) {
  auto written = runtime::spawn(co_await asio::this_coro::executor, peer_writes(in, bytes));
  auto accepted = co_await in.ours_side.accept_bi();
  if (accepted) {
    p2p::BiStream stream = std::move(*accepted);
    if (dispatch) {
      (void)co_await net::handle_message(in.core, in.ours_side, stream.send, stream.recv, in.clock);
    } else {
      (void)co_await net::await_go_ahead(stream.recv);
    }
    (void)stream.send.finish();
  }
  (void)co_await written.join();
}

// This installation says hello; the peer reads it and answers with `bytes`.
runtime::Task<void> peer_answers(Installation& in, ByteView bytes) {
  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto answer = [](Installation& in, ByteView bytes) -> runtime::Task<void> {
    auto accepted = co_await in.theirs_side.accept_bi();
    if (!accepted) co_return;
    p2p::BiStream stream = std::move(*accepted);
    co_await drain(stream.recv);
    if (co_await stream.send.write_all(bytes)) (void)stream.send.finish();
    (void)co_await stream.send.flushed();
  };
  auto answered = runtime::spawn(executor, answer(in, bytes));
  net::Hello hello;
  {
    auto state = in.core->lock();
    hello.name = state->profile.name;
    auto contact = state->profile.contacts.find(in.peer);
    if (contact != state->profile.contacts.end()) hello.ticket = contact->second.ticket;
  }
  hello.caps = {true, true, true};
  std::optional<p2p::Connection> used;
  const net::PeerEndpoint endpoint{in.ours, nullptr, executor, {}};
  (void)co_await net::say_hello(in.core, endpoint, in.peer, hello, in.ours_side, used);
  (void)co_await answered.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Never torn down: tasks of the endpoints live as long as the process.
  static auto* in = new Installation;
  const std::uint8_t choice = data[0];
  const ByteView rest(data + 1, size - 1);
  in->connect();
  in->reset(choice);
  switch (choice & 3) {
    case 1: in->run(peer_answers(*in, rest)); break;
    case 2: in->run(peer_sends(*in, rest, false)); break;
    default: in->run(peer_sends(*in, rest, true)); break;
  }
  in->check_saved_profile();
  return 0;
}
