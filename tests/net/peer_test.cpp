// One installation against hand-driven peers: bare endpoints that speak the main protocol
// frame by frame. Core's clock is a manual one, so deadlines, ticks and idle waits move only when
// a test advances it.

#include <arpa/inet.h>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/fs.hpp"
#include "model/friends.hpp"
#include "model/helpers.hpp"
#include "net/dispatch.hpp"
#include "net/frame.hpp"
#include "net/hello.hpp"
#include "net/hello_answer.hpp"
#include "net/hello_dial.hpp"
#include "net/links.hpp"
#include "net/service.hpp"
#include "runtime/select.hpp"
#include "support/failing_fs.hpp"
#include "support/run_task.hpp"
#include "support/two_installations.hpp"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;
using model::ContactStatus;
using testing::TwoInstallations;

const std::string TICKET = "AAAAAAAAAAAAAAAAAAAAAA";

// A bare peer: its own key and endpoint, no Core.
struct Peer {
  crypto::KeyPair key = crypto::generate_key_pair();
  model::EndpointId id{key.public_key};
  p2p::Endpoint endpoint;
};

runtime::Task<Result<HelloReply>> exchange_hello(p2p::Connection connection, Hello hello) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  if (auto wrote = co_await write_code(opened->send, 1); !wrote) co_return std::unexpected(wrote.error());
  const json::Json body = hello_json(hello);
  if (auto wrote = co_await write_frame(opened->send, body, MAX_FRAME); !wrote) co_return std::unexpected(wrote.error());
  if (auto done = opened->send.finish(); !done) co_return std::unexpected(done.error());
  auto value = co_await read_frame(opened->recv, MAX_HELLO_FRAME);
  if (!value) co_return std::unexpected(value.error());
  co_return read_reply(*value);
}

// Whether the stream's end (or reset) comes within two seconds of real time.
runtime::Task<bool> stream_ends(p2p::RecvStream& recv) {
  std::uint8_t byte[1];
  auto got = co_await runtime::timeout(runtime::real_clock(), 2s, recv.read(std::span<std::uint8_t>(byte, 1)));
  if (!got) co_return got.error().kind != ErrorKind::Timeout;
  co_return *got == 0;
}

// Whether the installation serves `connection`: a stream of a kind nobody serves ends unanswered
// once the connection's service has taken it, and the service runs only on a connection that
// holds one of the accept places. The time limit only guards against a hang.
runtime::Task<bool> is_served(p2p::Connection connection) {
  auto stream = co_await connection.open_bi();
  if (!stream) co_return false;
  if (!co_await write_code(stream->send, 0)) co_return false;
  if (!stream->send.finish()) co_return false;
  std::uint8_t byte[1];
  auto got = co_await runtime::timeout(runtime::real_clock(), 60s, stream->recv.read(std::span<std::uint8_t>(byte, 1)));
  if (!got) co_return got.error().kind != ErrorKind::Timeout;
  co_return *got == 0;
}

// Answers the next hello the installation opens on `connection` with `reply` (a raw JSON text),
// and reads the hello stream to its end, so that nothing of it is left to stop.
runtime::Task<Status> answer_hello_on(p2p::Connection connection, std::string reply) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(stream.error());
  auto kind = co_await read_code(stream->recv);
  if (!kind) co_return std::unexpected(kind.error());
  auto hello = co_await read_frame(stream->recv, MAX_FRAME);
  if (!hello) co_return std::unexpected(hello.error());
  const Bytes body(reply.begin(), reply.end());
  Bytes frame = {0, 0, 0, static_cast<std::uint8_t>(body.size())};
  frame.insert(frame.end(), body.begin(), body.end());
  if (auto wrote = co_await stream->send.write_all(ByteView(frame)); !wrote) co_return wrote;
  (void)stream->send.finish();
  for (;;) {
    std::uint8_t rest[256];
    auto got = co_await stream->recv.read(std::span<std::uint8_t>(rest, sizeof rest));
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return Status{};
  }
}

// The same on the next connection the installation dials to `peer`; gives that connection.
runtime::Task<Result<p2p::Connection>> answer_next_hello(Peer& peer, std::string reply) {
  auto incoming = co_await peer.endpoint.accept();
  if (!incoming) co_return fail("no attempt");
  auto connection = co_await incoming->accept();
  if (!connection) co_return std::unexpected(connection.error());
  if (auto answered = co_await answer_hello_on(*connection, std::move(reply)); !answered) {
    co_return std::unexpected(answered.error());
  }
  co_return *connection;
}

// Waits until `trap` has received the first Initial of a connection it has not seen before (a
// long header of at least 1,200 bytes: flags, version, then the destination id's length and
// bytes), and gives that datagram. Later datagrams of a connection already seen are skipped.
runtime::Task<Bytes> next_new_initial(asio::ip::udp::socket& trap, std::set<Bytes>& seen) {
  for (;;) {
    co_await trap.async_wait(asio::ip::udp::socket::wait_read, asio::use_awaitable);
    std::uint8_t buffer[2048];
    for (;;) {
      asio::error_code error;
      const std::size_t n = trap.receive(asio::buffer(buffer), 0, error);
      if (error) break;  // nothing more for now
      if (n < 1200 || !(buffer[0] & 0x80)) continue;
      Bytes dcid(buffer + 6, buffer + 6 + buffer[5]);
      if (seen.insert(dcid).second) co_return Bytes(buffer, buffer + n);
    }
  }
}

// Genuine first flights of `count` dial attempts that will never finish: each dial goes to a
// socket that reads and never answers, and is dropped once its first flight has arrived there.
// One datagram each, the first of its connection id.
std::vector<Bytes> unfinished_initials(TwoInstallations& two, Peer& dialler, std::size_t count) {
  asio::ip::udp::socket trap(two.runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  trap.non_blocking(true);
  const auto to = trap.local_endpoint();
  std::vector<Bytes> initials;
  std::set<Bytes> seen;
  for (std::size_t i = 0; i < count; ++i) {
    auto first = two.run(runtime::select_biased(next_new_initial(trap, seen),
                                                dialler.endpoint.connect(dialler.endpoint.id(), to, MAIN_ALPN)));
    if (first && first->index == 0) initials.push_back(std::move(first->get<0>()));
  }
  return initials;
}


class PeerTest : public ::testing::Test {
 protected:
  // The name is set without the greeting signal that a profile edit sends, and the test starts
  // once the first tick (ready at once) has greeted nobody: a contact a test adds is greeted only
  // when the test advances the clock or edits the profile.
  void SetUp() override {
    a.core->lock()->profile.name = "Ann";
    EndpointServices services;
    services.probe_outgoing = [ticks = ticks_](const CorePtr&) { ++*ticks; };
    two.start(a, std::move(services));
    ASSERT_TRUE(TwoInstallations::wait_until([&] { return *ticks_ > 0; }));
  }

  Peer& peer() { return bind_peer(peers_.emplace_back()); }
  Peer& bind_peer(Peer& p) {
    std::vector<std::string> alpns{std::string(MAIN_ALPN), std::string(FOLDERS_ALPN)};
    auto bound = two.run(p2p::Endpoint::bind(p.key.secret, std::move(alpns)));
    EXPECT_TRUE(bound) << bound.error().describe();
    p.endpoint = *bound;
    two.addresses->set(p.id, {asio::ip::make_address("127.0.0.1"), p.endpoint.port()});
    return p;
  }
  Result<p2p::Connection> dial(Peer& p) {
    return two.run(p.endpoint.connect(to_p2p_id(a.id), {asio::ip::make_address("127.0.0.1"), a.endpoint->endpoint.port()},
                                      MAIN_ALPN));
  }
  Result<HelloReply> hello(const p2p::Connection& connection, std::optional<std::string> ticket = std::nullopt,
                           std::string name = "Pat") {
    Hello h{.name = std::move(name), .ticket = std::move(ticket), .caps = {true, true, true}};
    // Only a guard against a hang: a loaded machine can take seconds over a hello that saves
    // friends.json, so no working exchange may come near it.
    return two.run(runtime::timeout(runtime::real_clock(), 60s, exchange_hello(connection, h)));
  }
  void put_contact(const model::EndpointId& id, ContactStatus status, std::optional<std::string> ticket = {}) {
    auto state = a.core->lock();
    state->profile.contacts[id] = model::Contact{"Pat", status, std::move(ticket)};
  }
  bool served(const p2p::Connection& connection) { return two.run(is_served(connection)).value_or(false); }

  std::shared_ptr<std::atomic<int>> ticks_ = std::make_shared<std::atomic<int>>(0);
  runtime::ManualClock clock;
  testing::FailingStoreFs store_fs;
  TwoInstallations two{&clock, {}, &store_fs};
  testing::Installation& a = two.a;
  std::deque<Peer> peers_;
};

TEST_F(PeerTest, ticketsMakeOneFriendRequestAndStrangersAreDenied) {
  {
    auto state = a.core->lock();
    state->profile.invites[TICKET] = model::unix_now() + 600;
    state->profile.invites["BBBBBBBBBBBBBBBBBBBBBB"] = model::unix_now() - 1;  // expired
  }
  Peer& first = peer();
  Peer& second = peer();
  auto one = dial(first);
  auto two_ = dial(second);
  ASSERT_TRUE(one && two_);

  // ticket, reply, contact afterwards
  auto expired = hello(*one, "BBBBBBBBBBBBBBBBBBBBBB");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->kind, ReplyKind::Denied);
  EXPECT_TRUE(a.core->lock()->profile.invites.contains("BBBBBBBBBBBBBBBBBBBBBB"));  // stays until pruned

  one = dial(first);
  auto used = hello(*one, TICKET, "Pat");
  ASSERT_TRUE(used);
  EXPECT_EQ(used->kind, ReplyKind::Pending);
  EXPECT_EQ(a.status_of(first.id), ContactStatus::Incoming);
  EXPECT_FALSE(a.core->lock()->profile.invites.contains(TICKET));
  const auto attention = a.log.all<model::event::Attention>();
  ASSERT_EQ(attention.size(), 1u);
  EXPECT_EQ(attention[0].body, "Pat wants to add you");

  auto reused = hello(*two_, TICKET);  // the same invite from another peer
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->kind, ReplyKind::Denied);
  EXPECT_FALSE(a.status_of(second.id).has_value());
  EXPECT_TRUE(a.core->lock()->links.contains(first.id));
  EXPECT_FALSE(a.core->lock()->links.contains(second.id));

  auto again = hello(*one, TICKET);  // the requester again: still pending, not a friend link
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, ReplyKind::Pending);
}

// A friend's hello with a new name saved friends.json while the main lock was held, so a slow
// disk stalled every other task with it. The reply and the link wait for the write; the lock
// does not.
TEST_F(PeerTest, aHelloThatSavesAFriendsNewNameLeavesTheMainLockFreeWhileItIsWritten) {
  Peer& pal = peer();
  put_contact(pal.id, ContactStatus::Friend);
  auto connection = dial(pal);
  ASSERT_TRUE(connection);
  store_fs.hold([](std::string_view name) { return name == model::FRIENDS_FILE; });
  Hello renamed{.name = "Pat Two", .ticket = std::nullopt, .caps = {true, true, true}};
  auto answer = runtime::spawn(two.runtime.executor(), exchange_hello(*connection, renamed));
  ASSERT_TRUE(store_fs.wait_held(1));
  {
    auto state = a.core->lock();
    EXPECT_EQ(state->profile.contacts.at(pal.id).name, "Pat");
    EXPECT_FALSE(state->links.contains(pal.id));
  }
  EXPECT_FALSE(answer.is_finished());

  store_fs.release();
  auto reply = two.run(runtime::timeout(runtime::real_clock(), 10s, answer.join()));
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_EQ(reply->kind, ReplyKind::WelcomeOstrel);
  EXPECT_EQ(a.core->lock()->profile.contacts.at(pal.id).name, "Pat Two");
  EXPECT_TRUE(a.shows_online(pal.id));
  auto bytes = base::read_file_capped(a.dir / "data" / model::FRIENDS_FILE, 1 << 20);
  ASSERT_TRUE(bytes);
  auto stored = model::read_profile(std::string(bytes->begin(), bytes->end()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->contacts.at(pal.id).name, "Pat Two");
}

// Regression: a denied stranger kept its incoming connection, and with it an accept permit.
TEST_F(PeerTest, aDeniedStrangersConnectionIsClosedOnceTheReplyIsDelivered) {
  Peer& stranger = peer();
  auto connection = dial(stranger);
  ASSERT_TRUE(connection);
  auto reply = hello(*connection);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, ReplyKind::Denied);
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return connection->close_reason().has_value(); }));
  EXPECT_EQ(connection->close_reason()->kind, p2p::CloseReason::Kind::PeerClose);
  EXPECT_EQ(std::string(as_text(connection->close_reason()->reason)), "declined");

  // A pending contact keeps its connection.
  Peer& known = peer();
  put_contact(known.id, ContactStatus::Incoming);
  auto kept = dial(known);
  ASSERT_TRUE(kept);
  EXPECT_EQ(hello(*kept)->kind, ReplyKind::Pending);
  // The stranger's connection was closed once its reply had been delivered; this one is still
  // served after the same point.
  EXPECT_TRUE(served(*kept));
  EXPECT_FALSE(kept->close_reason().has_value());
}

TEST_F(PeerTest, unknownKindsAndStrangersProbesEndWithoutAnAnswerOrALock) {
  Peer& stranger = peer();
  auto connection = dial(stranger);
  ASSERT_TRUE(connection);
  auto ends_unanswered = [&](std::uint8_t kind, bool finish = true) {
    auto stream = two.run(connection->open_bi());
    EXPECT_TRUE(stream);
    if (!stream) return false;
    EXPECT_TRUE(two.run(write_code(stream->send, kind)));
    if (finish) {
      EXPECT_TRUE(stream->send.finish());
    }
    return two.run(stream_ends(stream->recv)).value();
  };
  // The connection service reads Core's clock under the lock once, before its first stream: a
  // first stream served shows that it is past that point. (Holding the lock earlier held the
  // service there, and every later stream waited with it.)
  ASSERT_TRUE(ends_unanswered(0));
  auto lock = a.core->lock();  // held: a handler that took the lock would hang
  for (std::uint8_t kind : {0, 8, 9, 11, 255}) EXPECT_TRUE(ends_unanswered(kind)) << int(kind);
  lock.unlock();
  // A stranger's probe ends before its id is read (none is sent, and the stream stays open).
  EXPECT_TRUE(ends_unanswered(7, false));
}

TEST_F(PeerTest, aFriendsProbeIsAnsweredFromTheJobTable) {
  Peer& p = peer();
  put_contact(p.id, ContactStatus::Friend);
  auto connection = dial(p);
  ASSERT_TRUE(connection);
  auto probe = [&](const std::string& id) -> int {
    auto stream = two.run(connection->open_bi());
    EXPECT_TRUE(stream);
    EXPECT_TRUE(two.run(write_code(stream->send, 7)));
    EXPECT_TRUE(two.run(write_frame(stream->send, json::Json(id), MAX_PROBE_FRAME)));
    (void)stream->send.finish();
    auto answer = two.run(read_code(stream->recv));
    return answer ? *answer : -1;
  };
  EXPECT_EQ(probe("unknown"), 0);
}

TEST_F(PeerTest, theTwentyFirstStreamIsDroppedAndServedAgainOnceOneEnds) {
  Peer& p = peer();
  put_contact(p.id, ContactStatus::Incoming);
  auto connection = dial(p);
  ASSERT_TRUE(connection);
  std::vector<p2p::BiStream> busy;
  for (int i = 0; i < 20; ++i) {
    auto stream = two.run(connection->open_bi());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(two.run(write_code(stream->send, 1)));  // and no hello: the handler waits for it
    busy.push_back(std::move(*stream));
  }
  // The service takes streams in the order they were opened, so the 20 places are taken first.
  EXPECT_FALSE(hello(*connection));  // the 21st: dropped unanswered

  Hello plain;
  plain.name = "Pat";
  const json::Json body = hello_json(plain);
  ASSERT_TRUE(two.run(write_frame(busy[0].send, body, MAX_FRAME)));
  ASSERT_TRUE(busy[0].send.finish());
  ASSERT_TRUE(two.run(read_frame(busy[0].recv, MAX_HELLO_FRAME)));
  // Once that handler has ended, its place serves the next hello.
  std::optional<HelloReply> served;
  ASSERT_TRUE(TwoInstallations::wait_until([&] {
    auto reply = hello(*connection);
    if (reply) served = *reply;
    return reply.has_value();
  }));
  EXPECT_EQ(served->kind, ReplyKind::Pending);
}

TEST_F(PeerTest, aSecondConnectionOfAPairIsClosedAsIdle) {
  Peer& p = peer();
  put_contact(p.id, ContactStatus::Incoming);
  auto linked = dial(p);
  auto second = dial(p);
  ASSERT_TRUE(linked && second);
  ASSERT_EQ(hello(*linked)->kind, ReplyKind::Pending);  // the link holds `linked`
  ASSERT_TRUE(served(*second));  // its service waits now, from this moment of the clock
  clock.advance(30s);
  ASSERT_EQ(hello(*linked)->kind, ReplyKind::Pending);  // renews the link at 30 s
  clock.advance(6s);  // 36 s since `second` began its wait
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return second->close_reason().has_value(); }));
  EXPECT_EQ(std::string(as_text(second->close_reason()->reason)), "idle");
  // The wait of `linked` began again with its hello at 30 s and has 30 s to go.
  EXPECT_TRUE(served(*linked));
  EXPECT_FALSE(linked->close_reason().has_value());
  EXPECT_TRUE(a.core->lock()->links.contains(p.id));
}

TEST_F(PeerTest, theSeventyThirdAttemptIsRefused) {
  Peer& p = peer();
  std::vector<p2p::Connection> held;
  for (std::size_t i = 0; i < ACCEPT_LIMIT; ++i) {
    auto connection = dial(p);
    ASSERT_TRUE(connection) << i << ": " << connection.error().describe();
    // A dial ends before the installation has seen the end of the handshake and taken a place
    // for it; an attempt that came meanwhile would still find one free.
    ASSERT_TRUE(served(*connection)) << i;
    held.push_back(*connection);
  }
  EXPECT_FALSE(dial(p));
  held.back().close(0, "done");
  held.pop_back();
  EXPECT_TRUE(TwoInstallations::wait_until([&] { return dial(p).has_value(); }));
}

TEST_F(PeerTest, aDeniedOutgoingRequestIsRemovedWithANotice) {
  struct Case {
    std::string reply;
    std::string close;
    bool contact_stays;
  };
  const Case cases[] = {
      {R"("Denied")", "declined", false},
      {R"(5)", "hello failed", true},  // not a reply: the hello failed on a connection it dialled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Peer& p = peer();
    auto answered = runtime::spawn(two.runtime.executor(), answer_next_hello(p, c.reply));
    ASSERT_TRUE(ostrel::testing::run_task(model::edit_profile(*a.core, [&](model::Profile& copy) -> Status {
      copy.contacts[p.id] = model::Contact{"Pat", ContactStatus::Outgoing, TICKET};
      return {};
    })));
    auto connection = two.run(answered.join());
    ASSERT_TRUE(connection) << connection.error().describe();
    ASSERT_TRUE(TwoInstallations::wait_until([&] { return connection->close_reason().has_value(); }));
    EXPECT_EQ(std::string(as_text(connection->close_reason()->reason)), c.close);
    EXPECT_TRUE(TwoInstallations::wait_until([&] { return a.status_of(p.id).has_value() == c.contact_stays; }));
  }
  const auto notices = a.log.all<model::event::Notice>();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "Invite expired or declined. Ask for a new one.");
}

// Regression (of the test): the friend added here was greeted by a start-up greeting (the first
// tick, or the one a name change asked for) that came after the contact was added; its dial,
// which waits on real time for a peer that never accepts, still held the friend when the tick
// under test came. SetUp now sends no greeting signal and waits for the first tick.
TEST_F(PeerTest, aFailedHelloOnAReusedConnectionLeavesItOpen) {
  Peer& p = peer();
  put_contact(p.id, ContactStatus::Friend);
  auto connection = dial(p);
  ASSERT_TRUE(connection);
  auto welcome = hello(*connection);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->kind, ReplyKind::WelcomeOstrel);
  ASSERT_TRUE(a.shows_online(p.id));

  auto answered = runtime::spawn(two.runtime.executor(), answer_hello_on(*connection, "5"));
  clock.advance(GREET_INTERVAL);  // the next tick greets the friend over its live link
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return answered.is_finished(); }, 60s));
  ASSERT_TRUE(two.run(answered.join()));
  EXPECT_TRUE(served(*connection));
  EXPECT_FALSE(connection->close_reason().has_value());
  EXPECT_TRUE(a.core->lock()->links.contains(p.id));  // renewed 9 s ago: still live
}

// Each incoming attempt took one of the 72 accept places from its first Initial until its
// handshake ended, so about a hundred Initials that never went on (their sources may be forged)
// had every dialler refused for seconds. Now a dialler proves its address first once a few
// handshakes are pending, and only finished handshakes take a place.
TEST_F(PeerTest, aFloodOfUnfinishedAttemptsDoesNotShutOutAFriend) {
  Peer& p = peer();
  put_contact(p.id, ContactStatus::Friend);
  const auto initials = unfinished_initials(two, peer(), 150);
  ASSERT_EQ(initials.size(), 150u);
  // Every Initial from a host of its own (any address in 127.0.0.0/8 is this host).
  std::vector<base::FileHandle> flooders;
  for (std::size_t i = 0; i < initials.size(); ++i) {
    base::FileHandle socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl((127u << 24) | (3u << 8) | static_cast<unsigned>(i + 1));
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    address.sin_port = htons(a.endpoint->endpoint.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(socket.get(), initials[i].data(), initials[i].size(), 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof address),
              static_cast<ssize_t>(initials[i].size()));
    flooders.push_back(std::move(socket));
  }
  // Every attempt has reached the installation once each has had an answer: a Retry, the
  // handshake's first flight or a refusal.
  for (const base::FileHandle& flooder : flooders) {
    ASSERT_TRUE(TwoInstallations::wait_until([&] {
      std::uint8_t answer[2048];
      return ::recv(flooder.get(), answer, sizeof answer, MSG_PEEK) > 0;
    }, 60s));
  }

  auto connection = dial(p);
  ASSERT_TRUE(connection) << connection.error().describe();
  auto welcome = hello(*connection);
  ASSERT_TRUE(welcome) << welcome.error().describe();
  EXPECT_EQ(welcome->kind, ReplyKind::WelcomeOstrel);
}

}  // namespace
}  // namespace ostrel::net
