#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/detail/packet_protection.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/p2p_harness.hpp"

namespace ostrel::p2p {
namespace {

using namespace ostrel::p2p::testing;
using namespace std::chrono_literals;

// A connected pair of endpoints (on `clock`, when given), torn down at the end of each body.
asio::awaitable<void> with_pair(std::function<asio::awaitable<void>(Connection, Connection)> body,
                                runtime::ManualClock* clock = nullptr) {
  EndpointOptions options;
  options.clock = clock;
  auto server = co_await bind_endpoint(app_alpns(), options);
  auto client = co_await bind_endpoint(app_alpns(), options);
  auto pair = co_await connect_pair(client, server, MAIN_ALPN);
  if (ok(pair.dialled) && ok(pair.accepted)) co_await body(*pair.dialled, *pair.accepted);
  if (clock != nullptr) {
    co_await close_passing_time(client, *clock);
    co_await close_passing_time(server, *clock);
  } else {
    co_await client.close();
    co_await server.close();
  }
}

std::uint8_t pattern(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 13)); }

TEST(StreamTest, aHundredStreamsAtOnce) {
  run_coroutine([]() -> asio::awaitable<void> {
    co_await with_pair([](Connection dialled, Connection accepted) -> asio::awaitable<void> {
      constexpr int COUNT = 100;
      auto ex = co_await asio::this_coro::executor;
      // The accepting side echoes every stream in a task of its own.
      asio::co_spawn(ex, [accepted, ex]() -> asio::awaitable<void> {
        for (int i = 0; i < COUNT; ++i) {
          auto stream = co_await accepted.accept_bi();
          if (!stream) co_return;
          asio::co_spawn(ex, echo_doubled(std::move(*stream)), asio::detached);
        }
      }, asio::detached);

      int answered = 0;
      auto one = [&](std::uint32_t i) -> asio::awaitable<void> {
        auto stream = co_await dialled.open_bi();
        if (!ok(stream)) co_return;
        auto sent = co_await stream->send.write_u32(i);
        ok(sent);
        ok(stream->send.finish());
        auto back = co_await stream->recv.read_u32();
        if (ok(back) && *back == i * 2) ++answered;
      };
      // All open before any answers: each waits on the same moment.
      using namespace asio::experimental::awaitable_operators;
      for (std::uint32_t i = 0; i < COUNT; i += 4)
        co_await (one(i) && one(i + 1) && one(i + 2) && one(i + 3));
      EXPECT_EQ(answered, COUNT);
    });
  });
}

TEST(StreamTest, aSlowReaderSlowsTheWriterAndMemoryStaysBounded) {
  run_coroutine([]() -> asio::awaitable<void> {
    co_await with_pair([](Connection dialled, Connection accepted) -> asio::awaitable<void> {
      constexpr std::uint64_t TOTAL = 64ull << 20;
      std::uint64_t written = 0, read = 0, most_in_flight = 0;
      bool intact = true;

      auto writer = [&]() -> asio::awaitable<void> {
        auto stream = co_await dialled.open_bi();
        if (!ok(stream)) co_return;
        Bytes block(256 << 10);
        while (written < TOTAL) {
          for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern(written + i);
          auto status = co_await stream->send.write_all(block);
          if (!ok(status)) co_return;
          written += block.size();
          most_in_flight = std::max(most_in_flight, written - read);
        }
        ok(stream->send.finish());
        auto flushed = co_await stream->send.flushed();
        ok(flushed);
      };
      auto reader = [&]() -> asio::awaitable<void> {
        auto stream = co_await accepted.accept_bi();
        if (!ok(stream)) co_return;
        Bytes buffer(16 << 10);
        std::uint64_t since_pause = 0;
        for (;;) {
          auto n = co_await stream->recv.read(buffer);
          if (!ok(n) || *n == 0) break;
          for (std::size_t i = 0; i < *n; ++i) intact = intact && buffer[i] == pattern(read + i);
          read += *n;
          since_pause += *n;
          if (since_pause >= (2u << 20)) {  // slow on purpose: a pause every 2 MiB
            since_pause = 0;
            co_await sleep_for(10ms);
          }
        }
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (writer() && reader());
      EXPECT_EQ(read, TOTAL);
      EXPECT_TRUE(intact);
      // What was written but not yet read is bounded by the send queue (8 MiB) plus the largest
      // receive window (16 MiB), whatever the size of the copy.
      EXPECT_LE(most_in_flight, 25ull << 20);
    });
  });
}

// Opens a stream on `from`, writes `data` and takes the stream on `to`: both ends, or nothing.
struct Ends {
  BiStream near, far;
};
asio::awaitable<std::optional<Ends>> open_written(Connection from, Connection to, std::string data) {
  auto stream = co_await from.open_bi();
  if (!ok(stream)) co_return std::nullopt;
  auto sent = co_await stream->send.write_all(as_bytes(data));
  if (!ok(sent)) co_return std::nullopt;
  auto peer = co_await to.accept_bi();
  if (!ok(peer)) co_return std::nullopt;
  co_return Ends{std::move(*stream), std::move(*peer)};
}

// Without segmentation offload every packet goes out as its own datagram.
TEST(StreamTest, copiesWithoutSegmentationOffload) {
  run_coroutine([]() -> asio::awaitable<void> {
    EndpointOptions options;
    options.segmentation_offload = false;
    auto server = co_await bind_endpoint(app_alpns(), options);
    auto client = co_await bind_endpoint(app_alpns(), options);
    auto pair = co_await connect_pair(client, server, MAIN_ALPN);
    if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
    std::string data(3 << 20, 'x');
    auto ends = co_await open_written(*pair.dialled, *pair.accepted, data);
    if (!ends) co_return;
    ok(ends->near.send.finish());
    Bytes buffer(data.size());
    auto got = co_await ends->far.recv.read_exact(buffer);
    ok(got);
    expect_text(buffer, data);
    co_await client.close();
    co_await server.close();
  });
}

// Each connection moves its packets onto our own protection with one key update, started by the
// dialler. ngtcp2 prepares a side's next keys (two contexts) once its handshake is done and again
// only after that side rotated to them: eight contexts made means both sides rotated and derived
// the keys after from ours. Bytes must pass both ways throughout.
TEST(StreamTest, bothSidesMoveToTheirOwnPacketProtection) {
  if (!detail::packet_protection_available()) GTEST_SKIP() << "this processor has no AES instructions";
  runtime::ManualClock clock;
  const std::uint64_t before = detail::packet_keys_made();
  auto made = [&] { return detail::packet_keys_made() - before; };
  run_coroutine([&]() -> asio::awaitable<void> {
    co_await with_pair([&](Connection dialled, Connection accepted) -> asio::awaitable<void> {
      for (int round = 0; round < 3 || (made() < 8 && round < 100); ++round) {
        auto ends = co_await open_written(dialled, accepted, "ping " + std::to_string(round));
        if (!ends) co_return;
        Bytes ping(5 + std::to_string(round).size());
        if (!ok(co_await ends->far.recv.read_exact(ping))) co_return;
        if (!ok(co_await ends->far.send.write_all(ping))) co_return;
        Bytes pong(ping.size());
        if (!ok(co_await ends->near.recv.read_exact(pong))) co_return;
        EXPECT_EQ(pong, ping);
        co_await pass_time(clock, 10ms, 1ms);
      }
      EXPECT_GE(made(), 8u);
    }, &clock);
  });
}

// Lent bytes go out uncopied between copied ones, in order, through a send queue smaller than
// one of them; the stream lets go of them once the peer has acknowledged them.
TEST(StreamTest, lentBytesArriveInOrderAndAreLetGoOnceAcknowledged) {
  run_coroutine([]() -> asio::awaitable<void> {
    EndpointOptions options;
    options.send_buffer = 200 << 10;
    auto server = co_await bind_endpoint(app_alpns(), options);
    auto client = co_await bind_endpoint(app_alpns(), options);
    auto pair = co_await connect_pair(client, server, MAIN_ALPN);
    if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
    auto lent = [](std::uint64_t from, std::size_t size) {
      auto bytes = std::make_shared<Bytes>(size);
      for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = pattern(from + i);
      return std::shared_ptr<const Bytes>(std::move(bytes));
    };
    // Copied and lent writes in turn: a lent run that needs several waits for room, one of a
    // single byte, and the middle of a buffer.
    const std::vector<std::pair<bool, std::size_t>> writes = {
        {false, 5}, {true, 1 << 20}, {false, 70'000}, {true, 1}, {true, 300'001}, {false, 3}};
    std::uint64_t total = 0;
    for (const auto& write : writes) total += write.second;
    std::vector<std::weak_ptr<const Bytes>> owners;
    auto writer = [&](Connection connection) -> asio::awaitable<void> {
      auto stream = co_await connection.open_bi();
      if (!ok(stream)) co_return;
      std::uint64_t offset = 0;
      for (const auto& [lend, size] : writes) {
        if (lend) {
          auto bytes = lent(offset - 7, size + 9);
          const ByteView middle = ByteView(*bytes).subspan(7, size);
          owners.push_back(bytes);
          ok(co_await stream->send.write_shared(middle, std::move(bytes)));
        } else {
          ok(co_await stream->send.write_all(*lent(offset, size)));
        }
        offset += size;
      }
      ok(stream->send.finish());
      ok(co_await stream->send.flushed());
    };
    Bytes got(total);
    auto reader = [&](Connection connection) -> asio::awaitable<void> {
      auto peer = co_await connection.accept_bi();
      if (!ok(peer)) co_return;
      ok(co_await peer->recv.read_exact(got));
      std::uint8_t past_end = 0;
      auto end = co_await peer->recv.read(std::span(&past_end, 1));  // and then the stream's end
      if (ok(end)) {
        EXPECT_EQ(*end, 0u);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (writer(*pair.dialled) && reader(*pair.accepted));
    bool intact = true;
    for (std::size_t i = 0; i < got.size(); ++i) intact = intact && got[i] == pattern(i);
    EXPECT_TRUE(intact);
    EXPECT_EQ(owners.size(), 3u);
    for (const auto& owner : owners) EXPECT_TRUE(owner.expired());
    co_await client.close();
    co_await server.close();
  });
}

// On a manual clock: a writer that waits is shown to wait however long the clock moves on.
TEST(StreamTest, theEndAndAResetAreToldApart) {
  runtime::ManualClock clock;
  run_coroutine([&clock]() -> asio::awaitable<void> {
    co_await with_pair([&clock](Connection dialled, Connection accepted) -> asio::awaitable<void> {
      const std::string data = "partial";
      // A finished stream reads its bytes, then 0 for the end.
      {
        auto ends = co_await open_written(dialled, accepted, data);
        if (!ends) co_return;
        ok(ends->near.send.finish());
        auto* peer = &ends->far;
        Bytes buffer(64);
        auto n = co_await peer->recv.read_exact(std::span(buffer).first(data.size()));
        ok(n);
        auto end = co_await peer->recv.read(buffer);
        EXPECT_TRUE(ok(end) && *end == 0);
        // read_exact past the end fails.
        auto past = co_await peer->recv.read_exact(std::span(buffer).first(1));
        EXPECT_FALSE(past.has_value());
      }
      // A send half dropped without finish resets the stream: the reader gets an error.
      {
        auto ends = co_await open_written(dialled, accepted, data);
        if (!ends) co_return;
        ends->near.send = SendStream();
        auto* peer = &ends->far;
        Bytes buffer(64);
        Result<std::size_t> n = std::size_t{1};
        while (n && *n > 0) n = co_await peer->recv.read(buffer);
        EXPECT_EQ(n ? "" : n.error().message, "The peer reset the stream.");
      }
      // A receive half dropped early stops the peer's writes.
      {
        auto ends = co_await open_written(dialled, accepted, data);
        if (!ends) co_return;
        ends->far.recv = RecvStream();
        auto* stream = &ends->near;
        Bytes block(64 << 10);
        Status status;
        for (int i = 0; i < 1000 && status; ++i) {
          status = co_await stream->send.write_all(block);
          if (status) co_await pass_time(clock, 1ms, 1ms);
        }
        EXPECT_EQ(status ? "" : status.error().message, "The peer stopped reading the stream.");
      }
      // A writer already waiting for acknowledgements, with a full send buffer, fails once the
      // peer drops both halves of the stream, instead of waiting for ever.
      {
        auto opened = co_await open_written(dialled, accepted, data);
        if (!opened) co_return;
        // Shared with the writer, which may outlive this block if the test fails.
        auto ends = std::make_shared<Ends>(std::move(*opened));
        auto ended = std::make_shared<std::optional<Status>>();
        auto write_past_the_buffer = [](std::shared_ptr<Ends> ends,
                                        std::shared_ptr<std::optional<Status>> ended) -> asio::awaitable<void> {
          Bytes block(1 << 20);
          Status status;
          for (int i = 0; i < 64 && status; ++i) status = co_await ends->near.send.write_all(block);
          *ended = status;
        };
        asio::co_spawn(co_await asio::this_coro::executor, write_past_the_buffer(ends, ended), asio::detached);
        co_await pass_time(clock, 300ms, 10ms);
        EXPECT_FALSE(ended->has_value()) << "the writer should be waiting on the full buffer";
        ends->far.recv = RecvStream();
        ends->far.send = SendStream();
        co_await pass_time_until(clock, [&] { return ended->has_value(); }, 5s);
        EXPECT_TRUE(ended->has_value() && !ended->value()) << "the waiting writer never learnt the stream was stopped";
      }
      // The connection carries on.
      EXPECT_FALSE(dialled.close_reason().has_value());
    }, &clock);
  });
}

// How a sending task ended, shared with it: it may outlive the test's block if the test fails.
using Outcome = std::shared_ptr<std::optional<Status>>;

// Writes 256 KiB blocks until a write fails.
asio::awaitable<void> write_until_failure(std::shared_ptr<SendStream> send, Outcome outcome) {
  Bytes block(256 << 10);
  Status status;
  while (status) status = co_await send->write_all(block);
  *outcome = status;
}

// Writes 4 MiB, twice the peer's stream window, finishes and waits for the acknowledgement.
asio::awaitable<void> write_and_flush(std::shared_ptr<SendStream> send, Outcome outcome) {
  Bytes data(4 << 20);
  Status status = co_await send->write_all(data);
  if (status) status = send->finish();
  if (status) status = co_await send->flushed();
  *outcome = status;
}

std::string message_of(const Outcome& outcome) {
  if (!outcome->has_value()) return "still waiting";
  return **outcome ? "succeeded" : (*outcome)->error().message;
}

// A stream waiting for the peer's flow-control window was not written to, and a write is the
// only way ngtcp2 tells of the peer's STOP_SENDING: a writer, or flushed() after finish(), waited
// for ever when the peer stopped reading but kept its own half open.
TEST(StreamTest, aStopReachesSendersWaitingForThePeersWindow) {
  runtime::ManualClock clock;
  run_coroutine([&clock]() -> asio::awaitable<void> {
    co_await with_pair([&clock](Connection dialled, Connection accepted) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto ended = [](const std::vector<Outcome>& outcomes) {
        return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o->has_value(); });
      };
      // Four writers fill the connection's window (8 MiB, 2 MiB a stream). A fifth, whose first
      // byte was read, then waits for the connection's window alone, and its stop gives none back.
      {
        auto last = co_await open_written(dialled, accepted, "x");
        if (!last) co_return;
        auto first = co_await last->far.recv.read_u8();
        ok(first);
        std::vector<BiStream> peers;
        std::vector<RecvStream> own;  // kept open, or the streams would end on both sides
        std::vector<Outcome> fillers;
        for (int i = 0; i < 4; ++i) {
          auto ends = co_await open_written(dialled, accepted, "x");
          if (!ends) co_return;
          peers.push_back(std::move(ends->far));
          own.push_back(std::move(ends->near.recv));
          fillers.push_back(std::make_shared<std::optional<Status>>());
          auto send = std::make_shared<SendStream>(std::move(ends->near.send));
          asio::co_spawn(ex, write_until_failure(send, fillers.back()), asio::detached);
        }
        co_await pass_time(clock, 300ms, 10ms);
        std::vector<Outcome> waiting{std::make_shared<std::optional<Status>>()};
        auto send = std::make_shared<SendStream>(std::move(last->near.send));
        asio::co_spawn(ex, write_until_failure(send, waiting.back()), asio::detached);
        co_await pass_time(clock, 100ms, 10ms);
        EXPECT_EQ(message_of(waiting.back()), "still waiting");
        last->far.recv.stop(5);  // its send half stays open
        co_await pass_time_until(clock, [&] { return ended(waiting); }, 5s);
        EXPECT_EQ(message_of(waiting.back()), "The peer stopped reading the stream.");
        // The four wait for their streams' windows (all but one at least).
        for (auto& outcome : fillers) EXPECT_EQ(message_of(outcome), "still waiting");
        for (auto& peer : peers) peer.recv.stop(5);
        co_await pass_time_until(clock, [&] { return ended(fillers); }, 5s);
        for (auto& outcome : fillers) EXPECT_EQ(message_of(outcome), "The peer stopped reading the stream.");
        // Time moves on for the window the stopped streams held to come back before the next writes.
        co_await pass_time(clock, 100ms, 10ms);
      }
      // flushed() after finish(), the end still waiting for the stream's window.
      {
        auto ends = co_await open_written(dialled, accepted, "x");
        if (!ends) co_return;
        auto outcome = std::make_shared<std::optional<Status>>();
        auto send = std::make_shared<SendStream>(std::move(ends->near.send));
        asio::co_spawn(ex, write_and_flush(send, outcome), asio::detached);
        co_await pass_time(clock, 300ms, 10ms);
        EXPECT_EQ(message_of(outcome), "still waiting");
        ends->far.recv.stop(5);
        co_await pass_time_until(clock, [&] { return outcome->has_value(); }, 5s);
        EXPECT_EQ(message_of(outcome), "The peer stopped reading the stream.");
      }
      EXPECT_FALSE(dialled.close_reason().has_value());
    }, &clock);
  });
}

// Streams the application has not accepted count against the peer's limit even once they are
// closed: the credit came back at the close, and a peer that wrote a byte, finished and stopped
// each stream made this side hold thousands of them.
TEST(StreamTest, unacceptedStreamsKeepThePeerWithinItsLimit) {
  runtime::ManualClock clock;
  run_coroutine([&clock]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    constexpr std::uint64_t LIMIT = 4;
    EndpointOptions options;
    options.clock = &clock;
    auto client = co_await bind_endpoint(app_alpns(), options);
    options.max_incoming_streams = LIMIT;
    auto server = co_await bind_endpoint(app_alpns(), options);
    auto pair = co_await connect_pair(client, server, MAIN_ALPN);
    if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
    auto opener = *pair.dialled;
    // Each stream carries a byte and its end, and is stopped once acknowledged.
    auto open_and_end = [&]() -> asio::awaitable<bool> {
      auto opened = co_await (opener.open_bi() || expire_on(clock, 300ms));
      if (opened.index() != 0 || !ok(std::get<0>(opened))) co_return false;
      auto& stream = *std::get<0>(opened);
      auto sent = co_await stream.send.write_u8(1);
      ok(sent);
      ok(stream.send.finish());
      auto flushed = co_await stream.send.flushed();
      ok(flushed);
      stream.recv.stop(1);
      co_return true;
    };
    std::uint64_t opened = 0;
    while (opened < LIMIT + 4 && co_await open_and_end()) ++opened;
    EXPECT_EQ(opened, LIMIT);
    // Taking one gives its credit back, and it still has its byte.
    auto taken = co_await pair.accepted->accept_bi();
    if (!ok(taken)) co_return;
    auto byte = co_await taken->recv.read_u8();
    EXPECT_TRUE(ok(byte) && *byte == 1);
    auto next = co_await (opener.open_bi() || expire_on(clock, 5000ms));
    EXPECT_TRUE(next.index() == 0 && ok(std::get<0>(next))) << "no credit after the accept";
    co_await close_passing_time(client, clock);
    co_await close_passing_time(server, clock);
  });
}

TEST(StreamTest, streamsFailOnceTheConnectionIsLost) {
  run_coroutine([]() -> asio::awaitable<void> {
    co_await with_pair([](Connection dialled, Connection accepted) -> asio::awaitable<void> {
      auto stream = co_await dialled.open_bi();
      if (!ok(stream)) co_return;
      auto sent = co_await stream->send.write_u8(1);
      ok(sent);
      auto peer = co_await accepted.accept_bi();
      if (!ok(peer)) co_return;
      auto first = co_await peer->recv.read_u8();
      ok(first);
      dialled.close(7, "gone");
      Bytes buffer(8);
      auto n = co_await peer->recv.read(buffer);
      EXPECT_EQ(n ? "" : n.error().message, "The connection was closed.");
      auto write = co_await peer->send.write_u8(2);
      EXPECT_FALSE(write.has_value());
      auto reason = accepted.close_reason();
      EXPECT_TRUE(reason && reason->code == 7);
    });
  });
}

// Answers `count` streams, each in a task on a strand of its own.
asio::awaitable<void> echo_each(Connection conn, asio::io_context::executor_type io, int count) {
  for (int i = 0; i < count; ++i) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    asio::co_spawn(asio::make_strand(io), echo_doubled(std::move(*stream)), asio::detached);
  }
}

// Endpoints bound on strands of their own, stream tasks spread over four threads.
TEST(StreamTest, manyStreamsFromTasksOnSeveralThreads) {
  run_coroutine(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();
        auto server = co_await asio::co_spawn(asio::make_strand(io), bind_endpoint(), asio::use_awaitable);
        auto client = co_await asio::co_spawn(asio::make_strand(io), bind_endpoint(), asio::use_awaitable);
        auto pair = co_await connect_pair(client, server, MAIN_ALPN);
        if (!ok(pair.dialled) || !ok(pair.accepted)) co_return;
        constexpr int COUNT = 64;
        asio::co_spawn(asio::make_strand(io), echo_each(*pair.accepted, io, COUNT), asio::detached);
        std::atomic<int> answered = 0, finished = 0;
        auto task = [](Connection conn, std::uint32_t i, std::atomic<int>& answered,
                       std::atomic<int>& finished) -> asio::awaitable<void> {
          auto stream = co_await conn.open_bi();
          if (stream) {
            auto sent = co_await stream->send.write_u32(i);
            (void)stream->send.finish();
            auto back = co_await stream->recv.read_u32();
            if (sent && back && *back == i * 2) ++answered;
          }
          ++finished;
        };
        for (std::uint32_t i = 0; i < COUNT; ++i)
          asio::co_spawn(asio::make_strand(io), task(*pair.dialled, i, answered, finished), asio::detached);
        while (finished < COUNT) co_await sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(answered.load(), COUNT);
        co_await client.close();
        co_await server.close();
      },
      std::chrono::seconds(60), 4);
}

}  // namespace
}  // namespace ostrel::p2p
