// Connect by id alone between two network namespaces on one bridge: once found by discovery on
// the link with no relay, once found through the relay with multicast dropped by nftables.
//
// Each endpoint runs on a single-threaded runtime driven by a thread that entered its namespace.
// The runtime's blocking pool is made before that thread moves, so its HTTPS requests stay in
// the outer namespace, where the test's relay listens on loopback (as a relay on the internet
// would be reachable from both sides).

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "p2p/preset.hpp"
#include "p2p/relay_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/netns.hpp"

namespace ostrel::p2p {
namespace {

const std::string ALPN = "emberquail/1";

class NetnsDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    const auto tag = std::to_string(getpid());
    const std::string names[3] = {"ostrel-da-" + tag, "ostrel-db-" + tag, "ostrel-dbr-" + tag};
    for (int i = 0; i < 3; ++i) {
      auto made = ostrel::testing::NetworkNamespace::make(names[i]);
      ASSERT_TRUE(made) << made.error().describe();
      spaces_[i] = std::move(*made);
    }
    const auto& bridge = spaces_[2];
    ASSERT_TRUE(done(bridge.ip({"link", "add", "br0", "type", "bridge", "mcast_snooping", "0"})));
    ASSERT_TRUE(done(bridge.ip({"link", "set", "br0", "up"})));
    for (int i = 0; i < 2; ++i) {
      const std::string inner = "dv" + std::to_string(i) + "-" + tag, outer = "dp" + std::to_string(i) + "-" + tag;
      ASSERT_TRUE(done(ostrel::testing::add_veth(inner, spaces_[i], outer, bridge)));
      ASSERT_TRUE(done(bridge.ip({"link", "set", outer, "master", "br0"})));
      ASSERT_TRUE(done(bridge.ip({"link", "set", outer, "up"})));
      ASSERT_TRUE(done(spaces_[i].ip({"addr", "add", "10.231.9." + std::to_string(i + 1) + "/24", "dev", inner})));
      ASSERT_TRUE(done(spaces_[i].ip({"link", "set", inner, "up"})));
    }
  }

  // Passes for a step that went through; a failed one fails with its text.
  static ::testing::AssertionResult done(const Status& step) {
    if (step) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step.error().describe();
  }

  // Drops every multicast datagram the namespace sends.
  void block_multicast(const ostrel::testing::NetworkNamespace& ns) {
    const std::vector<std::vector<std::string>> rules = {
        {"add", "table", "inet", "ostrel"},
        {"add", "chain", "inet", "ostrel", "out", "{ type filter hook output priority 0 ; }"},
        {"add", "rule", "inet", "ostrel", "out", "ip", "daddr", "224.0.0.0/4", "drop"},
        {"add", "rule", "inet", "ostrel", "out", "ip6", "daddr", "ff00::/8", "drop"},
    };
    for (const auto& rule : rules) ASSERT_TRUE(done(ns.nft(rule)));
  }

  // A listens, B dials A knowing only A's id; both with `finder`. B starts once A has published.
  void connect_by_id(const FinderOptions& finder) {
    const auto a_keys = crypto::generate_key_pair(), b_keys = crypto::generate_key_pair();
    const EndpointId a_id(a_keys.public_key), b_id(b_keys.public_key);
    std::promise<void> published;
    auto ready = published.get_future();
    const auto config = [&](const crypto::KeyPair& keys) {
      EndpointConfig c;
      c.secret = keys.secret;
      c.alpns = {ALPN};
      c.finder = finder;
      return c;
    };

    std::thread listener([&] {
      auto runtime = runtime::Runtime::single_threaded(2);
      auto served = ostrel::testing::in_netns(spaces_[0].name(), [&] {
        return runtime.block_on([&]() -> runtime::Task<Status> {
          auto a = co_await config(a_keys).bind();
          if (!a) {
            published.set_value();
            co_return fail(a.error());
          }
          auto publishing = co_await a->finder().publish_now();
          published.set_value();
          if (!publishing) co_return fail(publishing.error());
          auto incoming = co_await a->accept();
          if (!incoming) co_return fail("no attempt came");
          auto connection = co_await incoming->accept();
          if (!connection) co_return fail(connection.error());
          EXPECT_EQ(connection->remote_id(), b_id);
          // One byte both ways of knowing the connection is up on each side, then the close.
          auto stream = co_await connection->accept_bi();
          if (!stream) co_return fail(stream.error());
          auto byte = co_await stream->recv.read_u8();
          if (!byte) co_return fail(byte.error());
          connection->close(0, "bye");
          co_await a->close();
          co_return Status{};
        }());
      });
      EXPECT_TRUE(served.has_value()) << served.error().describe();
    });

    std::thread dialler([&] {
      auto runtime = runtime::Runtime::single_threaded(2);
      auto dialled = ostrel::testing::in_netns(spaces_[1].name(), [&] {
        ready.wait();
        return runtime.block_on([&]() -> runtime::Task<Status> {
          auto b = co_await config(b_keys).bind();
          if (!b) co_return fail(b.error());
          auto connection = co_await b->connect(a_id, ALPN, runtime::real_clock().now() + std::chrono::seconds(8));
          if (!connection) co_return fail(connection.error());
          EXPECT_EQ(connection->remote_id(), a_id);
          EXPECT_EQ(connection->remote_address().address().to_string(), "10.231.9.1");
          auto stream = co_await connection->open_bi();
          if (!stream) co_return fail(stream.error());
          if (auto sent = co_await stream->send.write_u8(1); !sent) co_return fail(sent.error());
          co_await connection->closed();
          co_await b->close();
          co_return Status{};
        }());
      });
      EXPECT_TRUE(dialled.has_value()) << dialled.error().describe();
    });
    dialler.join();
    listener.join();
  }

  ostrel::testing::NetworkNamespace spaces_[3];  // the two sides, then the bridge's
};

TEST_F(NetnsDiscoveryTest, findsAPeerOnTheLinkWithNoRelay) {
  FinderOptions finder;  // discovery on, no relay
  finder.local_wait = std::chrono::seconds(3);  // the answer comes from another thread's namespace
  connect_by_id(finder);
}

TEST_F(NetnsDiscoveryTest, findsAPeerThroughTheRelayWithMulticastBlocked) {
  block_multicast(spaces_[0]);
  block_multicast(spaces_[1]);
  testing::TestRelay relay;
  FinderOptions finder;  // discovery stays on; its datagrams are dropped
  finder.relay = relay.client_options();
  connect_by_id(finder);
}

}  // namespace
}  // namespace ostrel::p2p
