// A direct offer between two friends in two network namespaces joined by a veth pair: each
// endpoint task binds its socket from inside its own namespace and dials the other at its veth
// address. Needs root (skipped otherwise).

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "model/jobs.hpp"
#include "net/links.hpp"
#include "net/transfer_friends_test.hpp"
#include "support/netns.hpp"

namespace ostrel::net {
namespace {

using testing::Friends;
using testing::Installation;
using testing::TwoInstallations;

// Binds from inside the namespace `ns`: the socket is made before the first suspension, on this
// thread, which then goes back to the namespace it came from.
runtime::Task<Result<p2p::Endpoint>> bind_in(std::string ns, crypto::SecretKey secret,
                                              std::vector<std::string> alpns) {
  auto bind = [secret = std::move(secret), alpns = std::move(alpns)] { return p2p::Endpoint::bind(secret, alpns); };
  return ostrel::testing::awaited_in_netns<runtime::Task<Result<p2p::Endpoint>>>(std::move(ns), std::move(bind));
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
    auto made = ostrel::testing::VethNamespaces::make({"ostrel-ta-" + tag, "otA" + tag, ADDRESSES[0]},
                                                      {"ostrel-tb-" + tag, "otB" + tag, ADDRESSES[1]});
    ASSERT_TRUE(made) << made.error().describe();
    net_ = std::move(*made);
  }

  // Starts the endpoint task of `side` inside namespace `i` and publishes its veth address.
  void start(Friends& f, Installation& side, int i) {
    EndpointServices services;
    services.bind = [ns = net_.name(i)](const crypto::SecretKey& secret, std::vector<std::string> alpns) {
      return bind_in(ns, secret, std::move(alpns));
    };
    f.two.start(side, std::move(services));
    std::lock_guard lock(side.mutex);
    ASSERT_TRUE(side.endpoint);
    f.two.addresses->set(side.id, {asio::ip::make_address(ADDRESSES[i]), side.endpoint->endpoint.port()});
  }

  static constexpr const char* ADDRESSES[2] = {"10.231.11.1", "10.231.11.2"};
  ostrel::testing::VethNamespaces net_;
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
