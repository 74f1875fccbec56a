#pragma once
// Shared by the p2p tests: running a test body as a coroutine, and endpoints on loopback.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "p2p/endpoint.hpp"

namespace ostrel::p2p::testing {

// Runs `body` on a fresh io_context (with `threads` threads) until it returns or `limit` passes.
inline void run_coroutine(std::function<asio::awaitable<void>()> body,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    error = e;
    finished = true;
    io.stop();
  });
  io.run_for(limit);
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

}  // namespace ostrel::p2p::testing
