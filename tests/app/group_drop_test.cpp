// A drop on the built-in group through the act runner, with real delivery: A's friends are B, a
// second installation on loopback, and C, who is offline. One transfer starts for each member,
// the batch names both in member order, and B, once it accepts, holds the file byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/act.hpp"
#include "crypto/ed25519.hpp"
#include "model/jobs.hpp"
#include "model/services.hpp"
#include "support/fake_app.hpp"
#include "support/test_bytes.hpp"
#include "support/two_installations.hpp"

namespace ostrel::app {
namespace {

using testing::Installation;
using testing::TwoInstallations;

void befriend(Installation& side, const model::EndpointId& other, const std::string& own, const std::string& name) {
  auto state = side.core->lock();
  state->profile.name = own;
  state->profile.contacts[other] = model::Contact{name, model::ContactStatus::Friend, std::nullopt};
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(GroupDropTest, aDropOnTheFriendsGroupStartsOneTransferPerMemberAndOneBatch) {
  TwoInstallations two;
  const model::EndpointId offline{crypto::generate_key_pair().public_key};
  befriend(two.a, two.b.id, "Ann", "Bob");
  befriend(two.a, offline, "Ann", "Cy");
  befriend(two.b, two.a.id, "Bob", "Ann");
  two.start(two.a);
  two.start(two.b);
  ASSERT_TRUE(TwoInstallations::wait_until([&] {
    two.a.core->greet.notify_one();
    two.b.core->greet.notify_one();
    return two.a.shows_online(two.b.id) && two.b.shows_online(two.a.id);
  }));

  const std::filesystem::path file = two.a.dir / "holiday.bin";
  const std::string payload(300'001, 'h');
  std::ofstream(file, std::ios::binary) << payload;
  auto drop = std::make_shared<NativeDrop>();
  auto app = std::make_shared<testing::FakeApp>();
  store_native_drop(*drop, {file});

  ActCall call;
  call.window = "main";
  call.core = two.a.core;
  call.transfers = {nullptr, drop, app};
  auto running = runtime::spawn(two.runtime.executor(),
                                run_action(std::move(call), Drop{std::string(model::FRIENDS_GROUP), {file}}));
  // The main loop, which hands over the remembered drop.
  ASSERT_TRUE(TwoInstallations::wait_until([&] {
    app->run_posted();
    return running.is_finished();
  }));
  auto first = two.run(running.join());
  ASSERT_TRUE(first && *first) << (first ? "no transfer" : first.error().describe());

  // One transfer per member, in ascending id order, and one batch naming them in that order.
  std::vector<model::EndpointId> members = {two.b.id, offline};
  std::ranges::sort(members, [](const auto& x, const auto& y) { return x.bytes < y.bytes; });
  std::vector<std::string> ids;
  {
    auto state = two.a.core->lock();
    for (const auto& member : members) {
      for (const auto& job : state->jobs) {
        if (!job.view.incoming && job.view.peer == member.to_text()) ids.push_back(job.id());
      }
    }
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(**first, ids[0]);
  const auto batches = two.a.core->social->batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].name, model::FRIENDS_GROUP_NAME);
  EXPECT_EQ(batches[0].ids, ids);

  // B answers its offer, and the file arrives.
  std::optional<std::string> offer;
  ASSERT_TRUE(TwoInstallations::wait_until([&] {
    auto state = two.b.core->lock();
    for (const auto& job : state->jobs) {
      if (job.phase() == model::Phase::Incoming) offer = job.id();
    }
    return offer.has_value();
  }));
  ASSERT_TRUE(model::answer_offer(*two.b.core, *offer, true));
  const std::filesystem::path arrived = two.b.dir / "downloads" / "holiday.bin";
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return std::filesystem::exists(arrived); }, std::chrono::seconds(30)));
  EXPECT_EQ(contents(arrived), payload);
}

}  // namespace
}  // namespace ostrel::app
