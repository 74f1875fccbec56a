#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "p2p/endpoint.hpp"
#include "p2p/p2p_harness.hpp"
#include "runtime/clock.hpp"

namespace ostrel::p2p {
namespace {

using namespace ostrel::p2p::testing;
using namespace std::chrono_literals;

std::string message_of(const Result<Connection>& result) { return result ? "" : result.error().message; }
std::string reason_text(const CloseReason& reason) { return std::string(as_text(reason.reason)); }

TEST(EndpointTest, connectsWithTheRightIdAndEitherProtocolAndEchoes) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint();
    auto client = co_await bind_endpoint();
    for (const auto& alpn : app_alpns()) {
      auto pair = co_await connect_pair(client, server, alpn);
      if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
      EXPECT_TRUE(pair.dialled->remote_id() == server.id());
      EXPECT_TRUE(pair.accepted->remote_id() == client.id());
      EXPECT_EQ(pair.dialled->alpn(), alpn);
      EXPECT_EQ(pair.accepted->alpn(), alpn);
      EXPECT_FALSE(pair.dialled->close_reason().has_value());

      // The peer learns of a stream with its first bytes.
      auto stream = co_await pair.dialled->open_bi();
      if (!ok(stream)) co_return;
      const std::string hello = "hello";
      auto sent = co_await stream->send.write_all(as_bytes(hello));
      ok(sent);
      ok(stream->send.finish());
      auto peer = co_await pair.accepted->accept_bi();
      if (!ok(peer)) co_return;
      Bytes buffer(5);
      auto got = co_await peer->recv.read_exact(buffer);
      ok(got);
      expect_text(buffer, hello);
      auto value = co_await peer->send.write_u32(0x01020304);
      ok(value);
      auto wide = co_await peer->send.write_u64(0x0102030405060708);
      ok(wide);
      auto small = co_await peer->send.write_u8(9);
      ok(small);
      ok(peer->send.finish());
      auto a = co_await stream->recv.read_u32();
      auto b = co_await stream->recv.read_u64();
      auto c = co_await stream->recv.read_u8();
      EXPECT_TRUE(ok(a) && *a == 0x01020304u);
      EXPECT_TRUE(ok(b) && *b == 0x0102030405060708u);
      EXPECT_TRUE(ok(c) && *c == 9);
      Bytes more(1);
      auto end = co_await stream->recv.read(more);
      EXPECT_TRUE(ok(end) && *end == 0);
      EXPECT_TRUE(*pair.dialled == *pair.dialled);
      EXPECT_FALSE(*pair.dialled == *pair.accepted);
    }
    co_await client.close();
    co_await server.close();
  });
}

TEST(EndpointTest, reachesTheSameEndpointOverIpv4AndIpv6) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint();
    auto client = co_await bind_endpoint();
    auto addresses = server.local_addresses();
    EXPECT_FALSE(addresses.empty());
    for (const auto& address : addresses) EXPECT_EQ(address.port(), server.port());
    for (const char* host : {"127.0.0.1", "::1"}) {
      asio::ip::udp::endpoint to(asio::ip::make_address(host), server.port());
      auto pair = co_await connect_pair(client, server, server.id(), to, MAIN_ALPN);
      if (!ok(pair.dialled) || !ok(pair.accepted)) continue;
      EXPECT_EQ(pair.dialled->remote_address(), to);
      EXPECT_TRUE(pair.accepted->remote_address().address().is_loopback());
    }
    co_await client.close();
    co_await server.close();
  });
}

// The application serves up to 72 incoming connections at once besides the ones it dials.
TEST(EndpointTest, servesManyIncomingConnectionsWhileDialling) {
  run_coroutine([]() -> asio::awaitable<void> {
    constexpr int DIALLERS = 4, EACH = 20;
    auto server = co_await bind_endpoint();
    auto other = co_await bind_endpoint();
    std::vector<Endpoint> diallers;
    for (int i = 0; i < DIALLERS; ++i) diallers.push_back(co_await bind_endpoint());
    std::vector<Connection> open;
    for (int round = 0; round < EACH; ++round) {
      for (auto& dialler : diallers) {
        auto pair = co_await connect_pair(dialler, server, MAIN_ALPN);
        if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
        open.push_back(*pair.dialled);
        open.push_back(*pair.accepted);
      }
    }
    // The server still dials out, and every connection still carries a stream.
    auto out = co_await connect_pair(server, other, MAIN_ALPN);
    ok(out.dialled);
    int answered = 0;
    for (std::size_t i = 0; i < open.size(); i += 2) {
      auto stream = co_await open[i].open_bi();
      if (!ok(stream)) break;
      auto sent = co_await stream->send.write_u8(static_cast<std::uint8_t>(i));
      ok(sent);
      auto peer = co_await open[i + 1].accept_bi();
      if (!ok(peer)) break;
      auto value = co_await peer->recv.read_u8();
      if (ok(value) && *value == static_cast<std::uint8_t>(i)) ++answered;
    }
    EXPECT_EQ(answered, DIALLERS * EACH);
    open.clear();
    for (auto& dialler : diallers) co_await dialler.close();
    co_await other.close();
    co_await server.close();
  });
}

TEST(EndpointTest, failedAttemptsSayWhy) {
  runtime::ManualClock clock;  // the time of the dialler that is refused
  run_coroutine([&clock]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint();
    auto client = co_await bind_endpoint();
    auto stranger = co_await bind_endpoint();

    // The peer at the address is not the one dialled: the dialler fails, and so does the accept.
    auto wrong = co_await connect_pair(client, server, stranger.id(), loopback(server), MAIN_ALPN);
    EXPECT_EQ(message_of(wrong.dialled), "The peer is not the endpoint that was dialled.");
    EXPECT_FALSE(wrong.accepted.has_value());

    // A protocol the server does not offer.
    const std::string other = "other/1";
    auto protocol = co_await connect_pair(client, server, other);
    EXPECT_EQ(message_of(protocol.dialled), "The peer does not accept the protocol \"other/1\".");
    EXPECT_FALSE(protocol.accepted.has_value());

    // A refusal arrives at once, well before any time-out. The dialler runs on a manual clock
    // that moves on only until the dial ends (past the handshake time-out, so that a refusal
    // that never arrives still ends the test), and the refusal's time is read on that clock.
    using namespace asio::experimental::awaitable_operators;
    auto refuse = [](Endpoint endpoint) -> asio::awaitable<void> {
      auto incoming = co_await endpoint.accept();
      if (incoming) incoming->refuse();
    };
    EndpointOptions timed;
    timed.clock = &clock;
    timed.handshake_timeout = 10s;
    auto refused_dialler = co_await bind_endpoint(app_alpns(), timed);
    std::optional<Result<Connection>> refused;
    auto dial = [&]() -> asio::awaitable<void> {
      refused = co_await refused_dialler.connect(server.id(), loopback(server), MAIN_ALPN);
    };
    auto pass = [&]() -> asio::awaitable<void> {
      co_await pass_time_until(clock, [&] { return refused.has_value(); }, 20s);
    };
    const auto started = clock.now();
    co_await (dial() && refuse(server) && pass());
    EXPECT_EQ(refused ? message_of(*refused) : "no end", "The peer refused the connection.");
    EXPECT_LT(clock.now() - started, 2s);
    co_await close_passing_time(refused_dialler, clock);

    // An attempt dropped unanswered is refused too.
    auto drop = [](Endpoint endpoint) -> asio::awaitable<void> { (void)co_await endpoint.accept(); };
    auto dropped = co_await (client.connect(server.id(), loopback(server), MAIN_ALPN) && drop(server));
    EXPECT_EQ(message_of(dropped), "The peer refused the connection.");

    // The server still works afterwards.
    auto good = co_await connect_pair(client, server, MAIN_ALPN);
    ok(good.dialled);
    co_await client.close();
    co_await server.close();
    co_await stranger.close();
  });
}

TEST(EndpointTest, thePeerSeesTheCloseCodeAndReason) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint();
    auto client = co_await bind_endpoint();
    const std::vector<std::string> reasons = {"idle", "declined", "hello failed", "bye"};
    for (const auto& text : reasons) {
      auto pair = co_await connect_pair(client, server, MAIN_ALPN);
      if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
      pair.dialled->close(0, text);
      auto seen = co_await pair.accepted->closed();
      EXPECT_EQ(seen.kind, CloseReason::Kind::PeerClose) << text;
      EXPECT_EQ(seen.code, 0u);
      EXPECT_EQ(reason_text(seen), text);
      auto after = pair.accepted->close_reason();
      EXPECT_TRUE(after && *after == seen);
      auto own = pair.dialled->close_reason();
      EXPECT_TRUE(own && own->kind == CloseReason::Kind::LocalClose && reason_text(*own) == text);
      // Streams on a closed connection fail instead of waiting.
      auto late = co_await pair.accepted->accept_bi();
      EXPECT_FALSE(late.has_value());
    }
    co_await client.close();
    co_await server.close();
  });
}

// A peer that closes at once after its handshake is confirmed: the other side's connect or
// accept still gives the connection, and its close reason says why. Repeated, with each side on
// its own strand of four threads, so either side's wake may run first.
TEST(EndpointTest, aCloseRightAfterTheHandshakeStillGivesTheConnection) {
  run_coroutine(
      []() -> asio::awaitable<void> {
        constexpr int ROUNDS = 150;
        auto ex = co_await asio::this_coro::executor;
        auto io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();
        auto dialler_strand = asio::make_strand(io);
        auto server_strand = asio::make_strand(io);
        auto server = co_await asio::co_spawn(server_strand, bind_endpoint(), asio::use_awaitable);
        auto client = co_await asio::co_spawn(dialler_strand, bind_endpoint(), asio::use_awaitable);
        const std::string text = "declined";
        for (bool dialler_closes : {true, false}) {
          int handed_out = 0;
          std::string first_error;
          for (int round = 0; round < ROUNDS; ++round) {
            auto dial = [&]() -> asio::awaitable<Result<Connection>> {
              auto conn = co_await client.connect(server.id(), loopback(server), MAIN_ALPN);
              if (conn && dialler_closes) conn->close(0, text);
              co_return conn;
            };
            auto answer = [&]() -> asio::awaitable<Result<Connection>> {
              auto conn = co_await accept_one(server);
              if (conn && !dialler_closes) conn->close(0, text);
              co_return conn;
            };
            using namespace asio::experimental::awaitable_operators;
            auto [dialled, accepted] = co_await (asio::co_spawn(dialler_strand, dial(), asio::use_awaitable) &&
                                                 asio::co_spawn(server_strand, answer(), asio::use_awaitable));
            auto& closer = dialler_closes ? dialled : accepted;
            auto& other = dialler_closes ? accepted : dialled;
            if (!ok(closer)) break;
            if (!other) {
              if (first_error.empty()) first_error = other.error().describe();
              continue;
            }
            auto seen = co_await other->closed();
            if (seen.kind == CloseReason::Kind::PeerClose && seen.code == 0 && reason_text(seen) == text) ++handed_out;
          }
          EXPECT_EQ(handed_out, ROUNDS) << (dialler_closes ? "accepting side: " : "dialling side: ") << first_error;
        }
        co_await client.close();
        co_await server.close();
      },
      std::chrono::seconds(120), 4);
}

TEST(EndpointTest, droppingTheLastHandleClosesTheConnection) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint();
    auto client = co_await bind_endpoint();
    auto pair = co_await connect_pair(client, server, MAIN_ALPN);
    if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
    {
      auto copy = *pair.dialled;
      pair.dialled = fail("dropped");
      EXPECT_FALSE(copy.close_reason().has_value());  // a copy still holds it open
    }
    auto seen = co_await pair.accepted->closed();
    EXPECT_EQ(seen.kind, CloseReason::Kind::PeerClose);
    EXPECT_EQ(seen.code, 0u);
    co_await client.close();
    co_await server.close();
  });
}

TEST(EndpointTest, aQuietConnectionStaysOpenAndADeadOneTimesOut) {
  runtime::ManualClock clock;
  run_coroutine([&clock]() -> asio::awaitable<void> {
    EndpointOptions options;
    options.idle_timeout = 2s;
    options.keep_alive = 200ms;
    options.clock = &clock;
    auto server = co_await bind_endpoint(app_alpns(), options);
    auto client = co_await bind_endpoint(app_alpns(), options);
    auto ex = co_await asio::this_coro::executor;
    Relay relay(ex, loopback(server));
    asio::co_spawn(ex, relay.run(), asio::detached);

    auto pair = co_await connect_pair(client, server, server.id(), relay.address(), MAIN_ALPN);
    if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
    // Keep-alives carry it over several idle time-outs.
    co_await pass_time(clock, 5s);
    EXPECT_FALSE(pair.dialled->close_reason().has_value());
    EXPECT_FALSE(pair.accepted->close_reason().has_value());

    relay.cut();
    auto closed = [&] { return pair.dialled->close_reason() && pair.accepted->close_reason(); };
    for (auto moved = 0ms; moved < 10s && !closed(); moved += 100ms) co_await pass_time(clock, 100ms);
    if (!closed()) {
      ADD_FAILURE() << "a connection cut off did not time out";
    } else {
      EXPECT_EQ(pair.dialled->close_reason()->kind, CloseReason::Kind::IdleTimeout);
      EXPECT_EQ(pair.accepted->close_reason()->kind, CloseReason::Kind::IdleTimeout);
    }
    relay.stop();
    co_await client.close();
    co_await server.close();
  });
}

// A NAT in front of a dialler: what the dialler sends leaves from an outside port, and rebind()
// moves it to a new one, as a NAT does that dropped the mapping. Replies to an old port are lost.
class Nat {
 public:
  Nat(asio::any_io_executor executor, asio::ip::udp::endpoint server)
      : executor_(executor), inside_(executor, {asio::ip::make_address("127.0.0.1"), 0}), server_(server) {
    rebind();
  }
  asio::ip::udp::endpoint address() const { return inside_.local_endpoint(); }
  asio::ip::udp::endpoint outside() const { return outside_->local_endpoint(); }
  void rebind() {
    if (outside_) outside_->close();
    outside_ = std::make_shared<asio::ip::udp::socket>(
        executor_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(executor_, replies(outside_), asio::detached);
  }
  void stop() {
    inside_.close();
    outside_->close();
  }

  // Carries the dialler's datagrams out.
  asio::awaitable<void> run() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      asio::error_code ec;
      auto n = co_await inside_.async_receive_from(asio::buffer(buffer), dialler_,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) outside_->send_to(asio::buffer(buffer.data(), n), server_, 0, ec);
    }
  }

 private:
  // Carries the server's datagrams to one outside port back in, while that port is open.
  asio::awaitable<void> replies(std::shared_ptr<asio::ip::udp::socket> socket) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      asio::error_code ec;
      asio::ip::udp::endpoint from;
      auto n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (!ec) inside_.send_to(asio::buffer(buffer.data(), n), dialler_, 0, ec);
    }
  }

  asio::any_io_executor executor_;
  asio::ip::udp::socket inside_;
  std::shared_ptr<asio::ip::udp::socket> outside_;
  asio::ip::udp::endpoint server_, dialler_;
};

// Answers one stream: a u32, doubled.
asio::awaitable<void> answer_doubled(Connection conn) {
  auto stream = co_await conn.accept_bi();
  if (stream) co_await echo_doubled(std::move(*stream));
}

asio::awaitable<bool> asked_and_answered(Connection conn, std::uint32_t value) {
  auto stream = co_await conn.open_bi();
  if (!stream || !co_await stream->send.write_u32(value) || !stream->send.finish()) co_return false;
  auto back = co_await stream->recv.read_u32();
  co_return back && *back == value * 2;
}

// The dialler's address changes under a NAT: the accepting side follows it. Its packets went to
// the first address for good, its answers to the new one's path check included, and the
// connection died.
TEST(EndpointTest, aConnectionFollowsTheDiallerToANewAddress) {
  run_coroutine([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto server = co_await bind_endpoint();
    auto client = co_await bind_endpoint();
    auto ex = co_await asio::this_coro::executor;
    Nat nat(ex, loopback(server));
    asio::co_spawn(ex, nat.run(), asio::detached);
    auto pair = co_await connect_pair(client, server, server.id(), nat.address(), MAIN_ALPN);
    if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
    for (std::uint32_t round = 1; round <= 2; ++round) {
      if (round == 2) nat.rebind();
      asio::co_spawn(ex, answer_doubled(*pair.accepted), asio::detached);
      auto answered = co_await (asked_and_answered(*pair.dialled, round) || expire(5000ms));
      EXPECT_TRUE(answered.index() == 0 && std::get<0>(answered)) << "round " << round;
      EXPECT_EQ(pair.accepted->remote_address(), nat.outside()) << "round " << round;
    }
    EXPECT_FALSE(pair.accepted->close_reason().has_value());
    nat.stop();
    co_await client.close();
    co_await server.close();
  });
}

TEST(EndpointTest, closingTheEndpointClosesItsConnectionsAndEndsAccept) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint();
    auto client = co_await bind_endpoint();
    auto pair = co_await connect_pair(client, server, MAIN_ALPN);
    if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
    co_await server.close();
    auto seen = co_await pair.dialled->closed();
    EXPECT_EQ(seen.kind, CloseReason::Kind::PeerClose);
    auto none = co_await server.accept();
    EXPECT_FALSE(none.has_value());
    auto again = co_await server.connect(client.id(), loopback(client), MAIN_ALPN);
    EXPECT_FALSE(again.has_value());
    co_await server.close();  // idempotent
    co_await client.close();
  });
}

// Waits that lose a race consume nothing: the attempt or stream is there for the next wait. The
// races are lost to the endpoints' own clock moving on, with no real time passing.
TEST(EndpointTest, cancelledWaitsLoseNothing) {
  runtime::ManualClock clock;
  run_coroutine([&clock]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    EndpointOptions options;
    options.clock = &clock;
    auto server = co_await bind_endpoint(app_alpns(), options);
    auto client = co_await bind_endpoint(app_alpns(), options);
    auto early = co_await (server.accept() || expire_on(clock, 50ms));
    EXPECT_EQ(early.index(), 1u);
    auto pair = co_await connect_pair(client, server, MAIN_ALPN);
    if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
    auto none = co_await (pair.accepted->accept_bi() || expire_on(clock, 50ms));
    EXPECT_EQ(none.index(), 1u);
    auto stream = co_await pair.dialled->open_bi();
    if (!ok(stream)) co_return;
    auto sent = co_await stream->send.write_u8(5);
    ok(sent);
    auto peer = co_await pair.accepted->accept_bi();
    if (!ok(peer)) co_return;
    auto quiet = co_await (peer->recv.read_u8() || expire_on(clock, 50ms));
    EXPECT_EQ(quiet.index(), 0u);  // the byte was there already
    auto nothing = co_await (peer->recv.read_u8() || expire_on(clock, 50ms));
    EXPECT_EQ(nothing.index(), 1u);
    auto more = co_await stream->send.write_u8(6);
    ok(more);
    auto next = co_await peer->recv.read_u8();
    EXPECT_TRUE(ok(next) && *next == 6);
    co_await close_passing_time(client, clock);
    co_await close_passing_time(server, clock);
  });
}

// An accept abandoned during the handshake drops the half-made connection: the dialler hears a
// close instead of waiting for its handshake time-out. Both endpoints run on a manual clock, so
// the abandon and the dialler's wait are timed on their own time with no real time passing.
TEST(EndpointTest, anAbandonedAcceptClosesTheAttempt) {
  runtime::ManualClock clock;
  run_coroutine([&clock]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    EndpointOptions options;
    options.clock = &clock;
    options.handshake_timeout = 10s;
    auto server = co_await bind_endpoint(app_alpns(), options);
    auto client = co_await bind_endpoint(app_alpns(), options);
    auto ex = co_await asio::this_coro::executor;
    Relay relay(ex, loopback(server));
    asio::co_spawn(ex, relay.run(), asio::detached);
    relay.mute_server(true);  // the handshake cannot finish

    std::optional<Result<Connection>> dialled;
    auto dial = [&]() -> asio::awaitable<void> {
      dialled = co_await client.connect(server.id(), relay.address(), MAIN_ALPN);
    };
    auto abandon = [&]() -> asio::awaitable<void> {
      auto incoming = co_await server.accept();
      if (!incoming) co_return;
      auto raced = co_await (incoming->accept() || expire_on(clock, 200ms));
      EXPECT_EQ(raced.index(), 1u);
      relay.mute_server(false);
      // Past the handshake time-out, so that a dialler that never hears the close still ends.
      co_await pass_time_until(clock, [&] { return dialled.has_value(); }, 20s);
    };
    const auto started = clock.now();
    co_await (dial() && abandon());
    EXPECT_TRUE(dialled.has_value() && !dialled->has_value());
    EXPECT_LT(clock.now() - started, 5s);  // well inside the handshake time-out
    relay.stop();
    co_await close_passing_time(client, clock);
    co_await close_passing_time(server, clock);
  });
}

// The QUIC state machines run on the endpoint's clock: a dial that nothing answers gives up at the
// handshake time-out of that clock, and not a moment earlier, however little real time passed.
TEST(EndpointTest, anUnansweredDialTimesOutOnTheEndpointsClock) {
  runtime::ManualClock clock;
  run_coroutine([&clock]() -> asio::awaitable<void> {
    EndpointOptions options;
    options.clock = &clock;
    options.handshake_timeout = 10s;
    auto client = co_await bind_endpoint(app_alpns(), options);
    auto stranger = co_await bind_endpoint();
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket silent(ex, {asio::ip::make_address("127.0.0.1"), 0});  // reads nothing, answers nothing

    auto dialled = std::make_shared<std::optional<Result<Connection>>>();
    auto dial = [](Endpoint from, EndpointId id, asio::ip::udp::endpoint to,
                   std::shared_ptr<std::optional<Result<Connection>>> out) -> asio::awaitable<void> {
      *out = co_await from.connect(id, to, MAIN_ALPN);
    };
    asio::co_spawn(ex, dial(client, stranger.id(), silent.local_endpoint(), dialled), asio::detached);
    co_await pass_time(clock, 9'900ms);
    EXPECT_FALSE(dialled->has_value());
    co_await pass_time(clock, 200ms);
    for (int i = 0; i < 2'000 && !dialled->has_value(); ++i) co_await sleep_for(1ms);
    if (!dialled->has_value()) {
      ADD_FAILURE() << "the dial did not end";
    } else {
      EXPECT_EQ(message_of(**dialled), "The connection attempt timed out.");
    }
    co_await client.close();
    co_await stranger.close();
  });
}

// Datagrams that are not QUIC, or not for any connection, are dropped without harm.
TEST(EndpointTest, junkDatagramsAreIgnored) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint();
    auto client = co_await bind_endpoint();
    asio::ip::udp::socket junk(co_await asio::this_coro::executor, asio::ip::udp::v4());
    std::vector<Bytes> datagrams;
    datagrams.push_back(Bytes{});                       // empty
    datagrams.push_back(Bytes(1, 0x40));                // a lone short-header byte
    datagrams.push_back(Bytes(1200, 0xc0));             // a long header full of nonsense
    datagrams.push_back(Bytes(60000, 0xc3));            // far larger than any first flight
    Bytes initial_like(1200, 0);
    initial_like[0] = 0xc0;                             // Initial, version 1, random ids
    initial_like[4] = 1;
    initial_like[5] = 8;
    datagrams.push_back(initial_like);
    for (int i = 0; i < 3; ++i)
      for (const auto& datagram : datagrams) {
        asio::error_code ec;
        junk.send_to(asio::buffer(datagram), loopback(server), 0, ec);
      }
    // The junk that looks like a first flight is handed out as an attempt, and fails at once on
    // accept; the real dialler's attempt follows it.
    auto accept_real = [](Endpoint endpoint) -> asio::awaitable<Result<Connection>> {
      for (;;) {
        auto attempt = co_await accept_one(endpoint);
        if (attempt || attempt.error().message != "The connection attempt was not valid.") co_return attempt;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto [dialled, accepted] =
        co_await (client.connect(server.id(), loopback(server), MAIN_ALPN) && accept_real(server));
    ok(dialled);
    ok(accepted);
    co_await client.close();
    co_await server.close();
  });
}

// The last handle of an endpoint may go on any thread, also while datagrams keep its receive
// loop waiting on the socket again and again.
TEST(EndpointTest, anEndpointDroppedOnAnotherThreadWhileReceivingClosesCleanly) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket junk(executor, asio::ip::udp::v4());
    const Bytes datagram(1, 0x40);
    for (int round = 0; round < 1000; ++round) {
      auto endpoint = std::make_unique<Endpoint>(co_await bind_endpoint());
      const auto to = loopback(*endpoint);
      std::atomic<bool> dropped = false;
      std::thread dropper([&] {
        endpoint.reset();
        dropped = true;
      });
      while (!dropped) {
        asio::error_code ec;
        junk.send_to(asio::buffer(datagram), to, 0, ec);
        co_await asio::post(executor, asio::use_awaitable);  // lets the receive loop run
      }
      dropper.join();
    }
  }, std::chrono::seconds(60), 2);
}

TEST(EndpointTest, bindRefusesBadProtocolLists) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto pair = crypto::generate_key_pair();
    std::vector<std::string> none;
    auto empty = co_await Endpoint::bind(pair.secret, none);
    EXPECT_FALSE(empty.has_value());
    std::vector<std::string> blank(1);
    auto unnamed = co_await Endpoint::bind(pair.secret, blank);
    EXPECT_FALSE(unnamed.has_value());
  });
}

TEST(EndpointIdTest, textFormIs64LowerCaseHexDigits) {
  auto pair = crypto::generate_key_pair();
  EndpointId id(pair.public_key);
  auto text = id.to_text();
  EXPECT_EQ(text.size(), 64u);
  auto back = EndpointId::parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  // Wrong length, upper case, not hex.
  for (const std::string& bad : {text.substr(1), std::string(64, 'A'), std::string(64, 'g')})
    EXPECT_FALSE(EndpointId::parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace ostrel::p2p
