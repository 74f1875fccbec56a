// The layer across a real link: two network namespaces joined by a veth pair, one endpoint in
// each, each on a thread of its own that has entered its namespace.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "p2p/endpoint.hpp"
#include "p2p/p2p_harness.hpp"

namespace ostrel::p2p {
namespace {

using namespace ostrel::p2p::testing;

// Runs a program by argument vector; true when it exits 0.
bool run(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    auto tag = std::to_string(getpid());
    a_ = "ostrel-a-" + tag;
    b_ = "ostrel-b-" + tag;
    std::string va = "ovA" + tag, vb = "ovB" + tag;
    ASSERT_TRUE(run({"ip", "netns", "add", a_}));
    ASSERT_TRUE(run({"ip", "netns", "add", b_}));
    made_ = true;
    ASSERT_TRUE(run({"ip", "link", "add", va, "type", "veth", "peer", "name", vb}));
    ASSERT_TRUE(run({"ip", "link", "set", va, "netns", a_}));
    ASSERT_TRUE(run({"ip", "link", "set", vb, "netns", b_}));
    ASSERT_TRUE(run({"ip", "-n", a_, "addr", "add", "10.231.7.1/24", "dev", va}));
    ASSERT_TRUE(run({"ip", "-n", b_, "addr", "add", "10.231.7.2/24", "dev", vb}));
    for (const auto& [ns, dev] : {std::pair{a_, va}, std::pair{b_, vb}}) {
      ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", dev, "up"}));
      ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", "lo", "up"}));
    }
  }
  void TearDown() override {
    if (!made_) return;
    run({"ip", "netns", "del", a_});
    run({"ip", "netns", "del", b_});
  }

  // Moves the calling thread into the namespace `name`.
  static bool enter(const std::string& name) {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
  }

  std::string a_, b_;
  bool made_ = false;
};

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 9)); }

TEST_F(NamespaceTest, connectsAndCopiesAcrossAVethLink) {
  constexpr std::size_t SIZE = 4u << 20;
  std::promise<std::pair<EndpointId, std::uint16_t>> listening;
  auto address = listening.get_future();

  std::thread server([&] {
    ASSERT_TRUE(enter(a_));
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
      auto reason = co_await conn->closed();
      EXPECT_EQ(std::string(as_text(reason.reason)), "bye");
      co_await endpoint.close();
    });
  });

  std::thread client([&] {
    ASSERT_TRUE(enter(b_));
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
          for (std::size_t i = 0; i < *n; ++i) intact = intact && buffer[i] == pattern(received + i);
          received += *n;
        }
      };
      co_await (writer() && reader());
      EXPECT_EQ(received, SIZE);
      EXPECT_TRUE(intact);
      conn->close(0, "bye");
      co_await endpoint.close();
    });
  });
  client.join();
  server.join();
}

}  // namespace
}  // namespace ostrel::p2p
