// Link freshness, the friend gate and the bind retry of the endpoint task.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "model/peer_link.hpp"
#include "net/endpoint.hpp"
#include "net/links.hpp"
#include "p2p/address_record.hpp"
#include "support/scoped_setting.hpp"
#include "support/two_installations.hpp"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;

class FakeConnection final : public model::PeerConnection {
 public:
  void close(std::uint64_t, std::string_view) override { closed_ = true; }
  bool closed() const override { return closed_; }

 private:
  bool closed_ = false;
};

TEST(LinksTest, aLinkIsLiveUntilJustBeforeThirtyTwoSeconds) {
  const auto made = std::chrono::steady_clock::time_point{} + 1000s;
  model::PeerLink link;
  link.connection = std::make_shared<FakeConnection>();
  link.last_hello = made;
  // age, live
  const std::pair<std::chrono::milliseconds, bool> cases[] = {
      {0ms, true},
      {31'000ms, true},
      {31'900ms, true},   // 31 whole seconds
      {32'000ms, false},  // 32 whole seconds
      {40'000ms, false},
  };
  for (const auto& [age, live] : cases) EXPECT_EQ(model::link_is_live(link, made + age), live) << age.count();

  link.connection->close(0, "bye");  // a fresh link whose connection closed is not live
  EXPECT_FALSE(model::link_is_live(link, made));
}

TEST(LinksTest, onlyFriendLinksMakeAFriendOnline) {
  model::CoreState state;
  const model::EndpointId peer{{7}};
  model::PeerLink link;
  link.connection = std::make_shared<FakeConnection>();
  link.last_hello = state.clock->now();
  link.friendship = false;  // a pending request
  state.links[peer] = link;
  EXPECT_NE(model::live_link(state, peer), nullptr);
  EXPECT_EQ(model::friend_link(state, peer), nullptr);
  state.links[peer].friendship = true;
  EXPECT_NE(model::friend_link(state, peer), nullptr);
}

TEST(LinksTest, requireFriendPassesOnlyFriends) {
  model::Profile profile;
  const model::EndpointId friend_id{{1}}, incoming{{2}}, outgoing{{3}}, stranger{{4}};
  profile.contacts[friend_id] = {"F", model::ContactStatus::Friend, std::nullopt};
  profile.contacts[incoming] = {"I", model::ContactStatus::Incoming, std::nullopt};
  profile.contacts[outgoing] = {"O", model::ContactStatus::Outgoing, "t"};
  EXPECT_TRUE(require_friend(profile, friend_id));  // offline friends pass too
  for (const auto& id : {incoming, outgoing, stranger}) {
    auto refused = require_friend(profile, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This person isn't in your friends list.");
  }
}

TEST(EndpointTaskTest, aFailedBindShowsOfflineAndIsRetriedEveryTwelveSeconds) {
  runtime::ManualClock clock;
  testing::TwoInstallations two(&clock);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  EndpointServices services;
  services.bind = [attempts](const crypto::SecretKey&, std::vector<std::string>)
      -> runtime::Task<Result<p2p::Endpoint>> {
    ++*attempts;
    co_return fail("no socket");
  };
  auto task = runtime::spawn(two.runtime.executor(), run_endpoint(two.a.core, std::move(services)));
  ASSERT_TRUE(testing::TwoInstallations::wait_until([&] { return *attempts == 1; }));
  ASSERT_TRUE(testing::TwoInstallations::wait_until([&] { return two.a.core->lock()->offline; }));
  EXPECT_EQ(two.a.log.all<model::event::Change>().size(), 1u);
  // Offline is shown just before the wait is armed: the clock moves only once it is.
  ASSERT_TRUE(testing::TwoInstallations::wait_until([&] { return clock.pending_timers() == 1; }));

  clock.advance(11'900ms);
  // The pause's timer is still waiting, so no second attempt can be on its way.
  EXPECT_EQ(clock.pending_timers(), 1u);
  EXPECT_EQ(*attempts, 1);
  clock.advance(100ms);
  ASSERT_TRUE(testing::TwoInstallations::wait_until([&] { return *attempts == 2; }));
  ASSERT_TRUE(testing::TwoInstallations::wait_until([&] { return two.a.log.all<model::event::Change>().size() == 2; }));

  two.a.core->closing.cancel();  // ends the pause at once
  EXPECT_TRUE(two.run(task.join()));
  EXPECT_EQ(*attempts, 2);
}

using testing::ScopedSetting;

// The program's own path: bound with the default preset and no address book, a dial by endpoint
// id goes through the finder. The record relay of the settings is a loopback port nobody serves,
// so nothing leaves this computer; B's record reaches A's finder by hand, as the relay or the
// local link would bring it.
TEST(EndpointTaskTest, theDefaultPathBindsWithThePresetAndDialsById) {
  const ScopedSetting relay("OSTREL_RECORD_RELAY", "http://127.0.0.1:9");
  testing::TwoInstallations two;
  two.start_with_preset(two.a);
  two.start_with_preset(two.b);
  ASSERT_TRUE(two.a.bound() && two.b.bound());
  const PeerEndpoint a = *two.a.endpoint;
  EXPECT_TRUE(a.reachable);
  EXPECT_EQ(a.addresses, nullptr);

  auto record = p2p::sign_address_record(two.b.core->identity, two.b.endpoint->endpoint.local_addresses(),
                                         p2p::record_timestamp_now() + 1'000'000);
  ASSERT_TRUE(record);
  (void)a.reachable.finder().learn(*record);  // false when the local link brought a record already
  auto connection = two.run(a.connect(two.b.id, MAIN_ALPN));
  ASSERT_TRUE(connection) << connection.error().describe();
  EXPECT_EQ(to_model_id(connection->remote_id()), two.b.id);
}

}  // namespace
}  // namespace ostrel::net
