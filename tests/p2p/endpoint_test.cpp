#include <gtest/gtest.h>

#include "p2p/endpoint.hpp"
#include "p2p/p2p_harness.hpp"

namespace ostrel::p2p {
namespace {

using namespace ostrel::p2p::testing;

TEST(EndpointTest, connectsWithTheRightIdAndProtocolAndEchoes) {
  run_coroutine([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint();
    auto client = co_await bind_endpoint();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [server]() -> asio::awaitable<void> {
      auto incoming = co_await server.accept();
      if (!incoming) co_return;
      auto conn = co_await incoming->accept();
      if (!ok(conn)) co_return;
      auto stream = co_await conn->accept_bi();
      ok(stream);
      Bytes buffer(5);
      auto got = co_await stream->recv.read_exact(buffer);
      ok(got);
      auto sent = co_await stream->send.write_all(buffer);
      ok(sent);
      ok(stream->send.finish());
      co_await conn->closed();
    }, asio::detached);

    auto conn = co_await client.connect(server.id(), loopback(server), MAIN_ALPN);
    if (!ok(conn)) co_return;
    EXPECT_TRUE(conn->remote_id() == server.id());
    EXPECT_TRUE(conn->alpn() == MAIN_ALPN);
    auto stream = co_await conn->open_bi();
    ok(stream);
    const std::string hello = "hello";
    auto sent = co_await stream->send.write_all(as_bytes(hello));
    ok(sent);
    ok(stream->send.finish());
    Bytes buffer(5);
    auto got = co_await stream->recv.read_exact(buffer);
    ok(got);
    expect_text(buffer, hello);
    Bytes more(1);
    auto end = co_await stream->recv.read(more);
    EXPECT_TRUE(ok(end) && *end == 0);
    conn->close(0, std::string("bye"));
    co_await client.close();
    co_await server.close();
  });
}

}  // namespace
}  // namespace ostrel::p2p
