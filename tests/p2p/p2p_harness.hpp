#pragma once
// Shared by the p2p tests: running a test body as a coroutine, and endpoints on loopback.

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/clock.hpp"

namespace ostrel::p2p::testing {

// Runs `body` on a fresh io_context driven by `threads` threads until it returns or `limit`
// passes. With several threads the body runs on a strand; what it spawns elsewhere runs in
// parallel.
inline void run_coroutine(std::function<asio::awaitable<void>()> body,
                          std::chrono::seconds limit = std::chrono::seconds(60), int threads = 1) {
  asio::io_context io(threads);
  std::atomic<bool> finished = false;
  std::exception_ptr error;
  asio::co_spawn(asio::make_strand(io), body(), [&](std::exception_ptr e) {
    error = e;
    finished = true;
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& t : pool) t.join();
  ASSERT_TRUE(finished) << "the test did not finish in time";
  if (error) std::rethrow_exception(error);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// True for a success; a failure is reported with its text. (Plain functions: GCC 12 cannot
// compile some gtest macros inside coroutines.)
template <class T>
bool ok(const std::expected<T, Error>& result) {
  if (!result) ADD_FAILURE() << result.error().describe();
  return result.has_value();
}
inline void expect_text(ByteView bytes, const std::string& text) { EXPECT_EQ(std::string(as_text(bytes)), text); }

inline const std::string MAIN_ALPN = "emberquail/1";
inline const std::string FOLDERS_ALPN = "ostrel/folders/1";

// The two protocols of the application, in its order. (A braced list inside a co_await
// expression trips GCC 12, so callers pass a vector made beforehand.)
inline std::vector<std::string> app_alpns() { return {MAIN_ALPN, FOLDERS_ALPN}; }

inline asio::awaitable<Endpoint> bind_endpoint(std::vector<std::string> alpns, EndpointOptions options = {}) {
  auto pair = crypto::generate_key_pair();
  auto endpoint = co_await Endpoint::bind(pair.secret, std::move(alpns), options);
  ok(endpoint);
  co_return std::move(*endpoint);
}

inline asio::awaitable<Endpoint> bind_endpoint() { co_return co_await bind_endpoint(app_alpns()); }

inline asio::ip::udp::endpoint loopback(const Endpoint& endpoint) {
  return {asio::ip::make_address("127.0.0.1"), endpoint.port()};
}

// Accepts the next attempt and completes its handshake.
inline asio::awaitable<Result<Connection>> accept_one(Endpoint endpoint) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return fail("The endpoint is closed.", ErrorKind::Closed);
  co_return co_await incoming->accept();
}

struct Pair {
  Result<Connection> dialled;
  Result<Connection> accepted;
};

// Dials `server` from `client` while `server` accepts.
inline asio::awaitable<Pair> connect_pair(Endpoint client, Endpoint server, EndpointId id,
                                          asio::ip::udp::endpoint address, std::string alpn) {
  using namespace asio::experimental::awaitable_operators;
  auto [dialled, accepted] = co_await (client.connect(id, address, alpn) && accept_one(server));
  co_return Pair{std::move(dialled), std::move(accepted)};
}
inline asio::awaitable<Pair> connect_pair(Endpoint client, Endpoint server, std::string alpn) {
  co_return co_await connect_pair(client, server, server.id(), loopback(server), std::move(alpn));
}

// A UDP relay between one dialler and one server that can be told to drop everything, as a
// link that dies without a word.
class Relay {
 public:
  Relay(asio::any_io_executor executor, asio::ip::udp::endpoint server)
      : socket_(executor, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), server_(server) {}
  asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }
  void cut() { cut_ = true; }
  // Drops only what the server sends, or lets it through again.
  void mute_server(bool mute) { mute_server_ = mute; }
  void stop() { socket_.close(); }

  asio::awaitable<void> run() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      asio::error_code ec;
      auto n = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      if (ec || cut_ || (mute_server_ && from == server_)) continue;
      auto to = from == server_ ? client_ : server_;
      if (from != server_) client_ = from;
      socket_.send_to(asio::buffer(buffer.data(), n), to, 0, ec);
    }
  }

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::endpoint client_;
  bool cut_ = false;
  bool mute_server_ = false;
};

// Reads a u32 and answers it doubled.
inline asio::awaitable<void> echo_doubled(BiStream stream) {
  auto value = co_await stream.recv.read_u32();
  if (!value) co_return;
  (void)co_await stream.send.write_u32(*value * 2);
  (void)stream.send.finish();
  (void)co_await stream.send.flushed();
}

// Moves `clock` on by `total` in steps of `step`. After each step the single-threaded loop of the
// test turns a few times, so that what the step's timers sent (retransmissions, keep-alives, the
// acknowledgements of the peer) has gone out and been read before the next step: loopback hands
// a datagram over at once, so this takes turns of the loop and no real time.
inline asio::awaitable<void> pass_time(runtime::ManualClock& clock, std::chrono::milliseconds total,
                                       std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  auto ex = co_await asio::this_coro::executor;
  for (auto moved = std::chrono::milliseconds(0); moved < total; moved += step) {
    clock.advance(step);
    for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
  }
}

// Moves `clock` on in steps of `step` until `done()` holds, for at most `limit` of its time; gives
// whether it held. The limit only guards against a fault: no real time passes.
inline asio::awaitable<bool> pass_time_until(runtime::ManualClock& clock, std::function<bool()> done,
                                             std::chrono::milliseconds limit,
                                             std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  for (auto moved = std::chrono::milliseconds(0); moved < limit && !done(); moved += step)
    co_await pass_time(clock, step, step);
  co_return done();
}

// Loses a race once `clock` has moved on by `d` (passed as by pass_time): proves, on the
// endpoints' own time, that what it races did not happen.
inline asio::awaitable<bool> expire_on(runtime::ManualClock& clock, std::chrono::milliseconds d) {
  co_await pass_time(clock, d, std::chrono::milliseconds(10));
  co_return true;
}

// Closes `endpoint`, whose time is `clock`, moving the clock on meanwhile: the close waits on
// that clock for the closes of live connections to go out.
inline asio::awaitable<void> close_passing_time(Endpoint endpoint, runtime::ManualClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  bool closed = false;
  auto close = [&]() -> asio::awaitable<void> {
    co_await endpoint.close();
    closed = true;
  };
  auto pass = [&]() -> asio::awaitable<void> { co_await pass_time_until(clock, [&] { return closed; }, std::chrono::seconds(10)); };
  co_await (close() && pass());
}

// Waits `d`; the losing branch of a race that times a wait out.
inline asio::awaitable<bool> expire(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return true;
}

}  // namespace ostrel::p2p::testing
