// A direct offer between two friends in two network namespaces joined by a veth pair: each
// endpoint task binds its socket from inside its own namespace and dials the other at its veth
// address. Needs root (skipped otherwise).

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "model/jobs.hpp"
#include "net/links.hpp"
#include "net/transfer_friends_test.hpp"

namespace ostrel::net {
namespace {

using testing::Friends;
using testing::Installation;
using testing::TwoInstallations;

// Runs a program by argument vector; true when it exits 0.
bool run(std::vector<std::string> args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool enter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// Binds from inside the namespace `ns`: the socket is made before the first suspension, on this
// thread, which then goes back to the namespace it came from.
runtime::Task<Result<p2p::Endpoint>> bind_in(std::string ns, crypto::SecretKey secret,
                                              std::vector<std::string> alpns) {
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0 || !enter("/run/netns/" + ns)) {
    if (home >= 0) close(home);
    co_return fail("could not enter " + ns);
  }
  const auto thread = std::this_thread::get_id();
  auto bound = co_await p2p::Endpoint::bind(secret, std::move(alpns));
  const bool same = thread == std::this_thread::get_id();
  const bool back = setns(home, CLONE_NEWNET) == 0;
  close(home);
  if (!same || !back) co_return fail("the bind left its thread in " + ns);
  co_return bound;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TransferNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    const auto tag = std::to_string(getpid());
    names_ = {"ostrel-ta-" + tag, "ostrel-tb-" + tag};
    const std::string va = "otA" + tag, vb = "otB" + tag;
    ASSERT_TRUE(run({"ip", "netns", "add", names_[0]}));
    ASSERT_TRUE(run({"ip", "netns", "add", names_[1]}));
    made_ = true;
    ASSERT_TRUE(run({"ip", "link", "add", va, "type", "veth", "peer", "name", vb}));
    ASSERT_TRUE(run({"ip", "link", "set", va, "netns", names_[0]}));
    ASSERT_TRUE(run({"ip", "link", "set", vb, "netns", names_[1]}));
    ASSERT_TRUE(run({"ip", "-n", names_[0], "addr", "add", ADDRESSES[0] + std::string("/24"), "dev", va}));
    ASSERT_TRUE(run({"ip", "-n", names_[1], "addr", "add", ADDRESSES[1] + std::string("/24"), "dev", vb}));
    for (const auto& [ns, dev] : {std::pair{names_[0], va}, std::pair{names_[1], vb}}) {
      ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", dev, "up"}));
      ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", "lo", "up"}));
    }
  }
  void TearDown() override {
    if (!made_) return;
    for (const auto& ns : names_) run({"ip", "netns", "del", ns});
  }

  // Starts the endpoint task of `side` inside namespace `i` and publishes its veth address.
  void start(Friends& f, Installation& side, int i) {
    EndpointServices services;
    services.bind = [ns = names_[i]](const crypto::SecretKey& secret, std::vector<std::string> alpns) {
      return bind_in(ns, secret, std::move(alpns));
    };
    f.two.start(side, std::move(services));
    std::lock_guard lock(side.mutex);
    ASSERT_TRUE(side.endpoint);
    f.two.addresses->set(side.id, {asio::ip::make_address(ADDRESSES[i]), side.endpoint->endpoint.port()});
  }

  static constexpr const char* ADDRESSES[2] = {"10.231.11.1", "10.231.11.2"};
  std::vector<std::string> names_;
  bool made_ = false;
};

TEST_F(TransferNetns, aFolderCrossesAVethLinkByteIdentical) {
  Friends f(3, false, nullptr, false);
  start(f, f.a(), 0);
  start(f, f.b(), 1);
  ASSERT_TRUE(f.online(std::chrono::seconds(30)));
  {
    auto state = f.b().core->lock();
    auto connection = link_connection(state->links.at(f.a().id));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->remote_address().address().to_string(), ADDRESSES[0]);
  }

  const auto folder = f.a().dir / "album";
  std::filesystem::create_directories(folder / "inner");
  for (const auto& [name, size] : {std::pair{"one.bin", 3u << 20}, std::pair{"inner/two.bin", 200'000u}}) {
    std::ofstream out(folder / name, std::ios::binary);
    for (unsigned i = 0; i < size; ++i) out.put(static_cast<char>((i * 13 + (i >> 10)) % 256));
  }
  auto sent = f.send({folder});
  ASSERT_TRUE(sent) << sent.error().describe();
  auto offer = f.incoming();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(model::answer_offer(*f.b().core, *offer, true));
  ASSERT_TRUE(f.finished(*sent, *offer, std::chrono::seconds(60)));
  const auto out = *Friends::view(f.a(), *sent);
  const auto in = *Friends::view(f.b(), *offer);
  EXPECT_EQ(out.phase, model::Phase::Done) << out.error.value_or("");
  ASSERT_EQ(in.phase, model::Phase::Done) << in.error.value_or("");
  ASSERT_TRUE(in.path);
  for (const char* name : {"one.bin", "inner/two.bin"}) {
    EXPECT_TRUE(contents(*in.path / name) == contents(folder / name)) << name;
  }
}

}  // namespace
}  // namespace ostrel::net
