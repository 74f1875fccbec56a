// The layer across a real link: two network namespaces joined by a veth pair, one endpoint in
// each, each on a thread of its own that has entered its namespace.

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "p2p/endpoint.hpp"
#include "p2p/p2p_harness.hpp"
#include "support/netns.hpp"

namespace ostrel::p2p {
namespace {

using namespace ostrel::p2p::testing;

// Holds the two joined namespaces for a test's duration. Entering a namespace affects only the
// calling thread, so each side needs its own thread.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the body can rely
    // on net_ being set.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    // The process id keeps names apart when several test processes run at once.
    auto tag = std::to_string(getpid());
    auto made = ostrel::testing::VethNamespaces::make({"ostrel-a-" + tag, "ovA" + tag, "10.231.7.1"},
                                                      {"ostrel-b-" + tag, "ovB" + tag, "10.231.7.2"});
    ASSERT_TRUE(made) << made.error().describe();
    net_ = std::move(*made);
  }

  ostrel::testing::VethNamespaces net_;
};

// i * 7 alone repeats every 256 bytes, so the i >> 9 term adds one per 512 bytes: pattern(0) is 0,
// pattern(512) is 1. The whole sequence repeats only after 128 KiB, so a lost or doubled 64 KiB
// block shows up.
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 9)); }

TEST_F(NamespaceTest, connectsAndCopiesAcrossAVethLink) {
  constexpr std::size_t SIZE = 4u << 20;
  // Hands the server's id and port to the client thread, which blocks in get() until the server
  // has bound.
  std::promise<std::pair<EndpointId, std::uint16_t>> listening;
  auto address = listening.get_future();

  std::thread server([&] {
    const auto ran = ostrel::testing::in_netns(net_.name(0), [&] {
      run_coroutine([&]() -> asio::awaitable<void> {
        auto endpoint = co_await bind_endpoint();
        listening.set_value({endpoint.id(), endpoint.port()});
        auto conn = co_await accept_one(endpoint);
        if (!ok(conn)) co_return;
        auto stream = co_await conn->accept_bi();
        if (!ok(stream)) co_return;
        Bytes buffer(64 << 10);
        for (;;) {
          auto n = co_await stream->recv.read(buffer);
          if (!ok(n) || *n == 0) break;
          auto sent = co_await stream->send.write_all(std::span(buffer).first(*n));
          if (!ok(sent)) break;
        }
        ok(stream->send.finish());
        // The client closes only after its reader has ended, so waiting here keeps the endpoint up
        // until the echo has been taken.
        auto reason = co_await conn->closed();
        EXPECT_EQ(std::string(as_text(reason.reason)), "bye");
        co_await endpoint.close();
      });
    });
    ASSERT_TRUE(ran) << ran.error().describe();
  });

  std::thread client([&] {
    const auto ran = ostrel::testing::in_netns(net_.name(1), [&] {
      auto [id, port] = address.get();
      run_coroutine([&, id = id, port = port]() -> asio::awaitable<void> {
        auto endpoint = co_await bind_endpoint();
        auto conn = co_await endpoint.connect(id, {asio::ip::make_address("10.231.7.1"), port}, MAIN_ALPN);
        if (!ok(conn)) co_return;
        EXPECT_EQ(conn->remote_address().address().to_string(), "10.231.7.1");
        auto stream = co_await conn->open_bi();
        if (!ok(stream)) co_return;
        using namespace asio::experimental::awaitable_operators;
        std::size_t received = 0;
        bool intact = true;
        auto writer = [&]() -> asio::awaitable<void> {
          Bytes block(SIZE);
          for (std::size_t i = 0; i < SIZE; ++i) block[i] = pattern(i);
          auto sent = co_await stream->send.write_all(block);
          ok(sent);
          ok(stream->send.finish());
        };
        auto reader = [&]() -> asio::awaitable<void> {
          Bytes buffer(64 << 10);
          for (;;) {
            auto n = co_await stream->recv.read(buffer);
            if (!ok(n) || *n == 0) break;
            // Reads may return chunks of any size, so the expected byte depends on the stream
            // offset: with 65,536 bytes received, buffer[0] must equal pattern(65536), which is
            // 128.
            for (std::size_t i = 0; i < *n; ++i) intact = intact && buffer[i] == pattern(received + i);
            received += *n;
          }
        };
        // Both directions run at once: the server echoes while it reads, so sending all 4 MiB
        // before reading could leave both sides waiting for buffer space.
        co_await (writer() && reader());
        // The count is checked too, since intact stays true if the stream ends early.
        EXPECT_EQ(received, SIZE);
        EXPECT_TRUE(intact);
        conn->close(0, "bye");
        co_await endpoint.close();
      });
    });
    ASSERT_TRUE(ran) << ran.error().describe();
  });
  // Both threads use this function's locals by reference, so they must end before it returns.
  client.join();
  server.join();
}

}  // namespace
}  // namespace ostrel::p2p
