#include <gtest/gtest.h>

#include "model/core.hpp"
#include "model/profile.hpp"
#include "model/services.hpp"
#include "model_fixture.hpp"

namespace ostrel::model {
namespace {

using testing::Installation;
using testing::seeded_id;

// Until the conversation store is wired, the built-in group stands for every friend: a send to
// it and the floating window of "g-friends" must see exactly the friends, not requests.
TEST(EmptyConversationsTest, theBuiltInGroupHoldsEveryFriendAndNoOtherGroupExists) {
  Installation home;
  auto core = home.load();
  ASSERT_TRUE(core) << core.error().describe();
  {
    // The scope releases the lock before find_group receives the Core, because locking twice on
    // one thread would deadlock.
    auto state = (*core)->lock();
    state->profile.contacts[seeded_id(3)] = Contact{"Cy", ContactStatus::Friend, std::nullopt};
    state->profile.contacts[seeded_id(1)] = Contact{"Al", ContactStatus::Friend, std::nullopt};
    state->profile.contacts[seeded_id(2)] = Contact{"Bo", ContactStatus::Incoming, std::nullopt};
  }
  Conversations& social = *(*core)->social;
  auto group = social.find_group(**core, "g-friends");
  ASSERT_TRUE(group) << group.error().describe();
  EXPECT_EQ(group->name, "Friends");
  EXPECT_FALSE(group->collapsed);
  std::vector<EndpointId> ascending{seeded_id(1), seeded_id(3)};
  // Seed order says nothing about the order of the ids made from them, so the expected list is
  // sorted.
  std::sort(ascending.begin(), ascending.end());
  EXPECT_EQ(group->members, ascending);

  // The id has to match exactly, including case and trailing space.
  for (std::string_view other : {"g-Friends", "g-friends ", "g-abc", ""}) {
    auto missing = social.find_group(**core, other);
    ASSERT_FALSE(missing) << other;
    EXPECT_EQ(missing.error().message, "Group not found.") << other;
  }
  EXPECT_TRUE(social.message_sound_on());
}

TEST(EmptyConversationsTest, batchesGoInFrontKeepTheNewestAndReportChange) {
  Installation home;
  auto core = home.load();
  ASSERT_TRUE(core) << core.error().describe();
  Conversations& social = *(*core)->social;
  // Discards the events gathered so far, so the count below covers the batches alone.
  home.recorder.take();
  for (int i = 0; i < 130; ++i) {
    ASSERT_TRUE(social.record_batch(**core, "batch " + std::to_string(i), {"id" + std::to_string(i)}));
  }
  EXPECT_EQ(home.recorder.count<event::Change>(), 130u);
  auto batches = social.batches();
  // Of 130 batches, numbered 0 to 129, the oldest two are dropped. That leaves 129 at the front
  // and 2 at the back.
  ASSERT_EQ(batches.size(), 128u);
  EXPECT_EQ(batches.front(), (Batch{"batch 129", {"id129"}}));
  EXPECT_EQ(batches.back(), (Batch{"batch 2", {"id2"}}));
}

}  // namespace
}  // namespace ostrel::model
