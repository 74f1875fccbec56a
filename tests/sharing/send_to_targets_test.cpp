/*
 * Sends a file to one friend or to a whole group and checks which jobs start, which batch is
 * recorded and which error comes back. A target beginning with "g-" is looked up through the
 * core's Conversations, here a fake that the tests fill and inspect; other targets are read as an
 * endpoint id. A group send starts one job per member and then records their ids as a batch, so a
 * failure can come before the first job, between two members or after the last one. The final test
 * reaches the same path through a drop on a widget window.
 */
#include "sharing/send_to_targets.hpp"
#include "sharing/widget_drop.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "crypto/ed25519.hpp"
#include "model/jobs.hpp"
#include "model/services.hpp"
#include "support/fake_app.hpp"
#include "support/sandbox.hpp"

namespace ostrel::sharing {
namespace {

// The seed byte is repeated 32 times to make the key's seed, so one number gives the same id in
// each test. The ids' byte order need not follow the order of the seeds.
model::EndpointId friend_id(std::uint8_t seed) {
  return model::EndpointId{crypto::key_pair_from_seed(Bytes(32, seed))->public_key};
}

// The groups a test sets up, and every batch recorded.
class FakeConversations : public model::Conversations {
 public:
  // std::less<> lets find_group search with a string_view without building a string first.
  std::map<std::string, model::Group, std::less<>> groups;
  std::vector<model::Batch> recorded;
  std::optional<std::string> batch_failure;  // what record_batch fails with, when set

  Status drop_friend(const model::EndpointId&) override { return {}; }
  Result<model::Group> find_group(model::Core&, std::string_view id) override {
    auto found = groups.find(id);
    if (found == groups.end()) return fail(std::string(model::GROUP_NOT_FOUND));
    return found->second;
  }
  Status record_batch(model::Core&, std::string name, std::vector<std::string> ids) override {
    // Checked before anything is stored, so a failing call leaves the recorded list as it was.
    if (batch_failure) return fail(*batch_failure);
    recorded.push_back(model::Batch{std::move(name), std::move(ids)});
    return {};
  }
  std::vector<model::Batch> batches() override { return recorded; }
  bool message_sound_on() override { return true; }
};

// Core with 17 friends (seeds 1 to 17) and one contact whose request is still pending (seed 40).
class SendToTargetsTest : public ::testing::Test {
 protected:
  SendToTargetsTest() {
    std::filesystem::create_directories(dir / model::TRANSFERS_DIR);
    model::CoreState state;
    for (std::uint8_t seed = 1; seed <= 17; ++seed) {
      state.profile.contacts[friend_id(seed)] = model::Contact{"F", model::ContactStatus::Friend, std::nullopt};
    }
    state.profile.contacts[friend_id(40)] = model::Contact{"P", model::ContactStatus::Incoming, std::nullopt};
    // The sink looks at on_event when an event arrives, not when the core is built, so a test can
    // set it later. The check is needed because calling an empty std::function throws.
    auto sink = [this](model::CoreEvent) {
      if (on_event) on_event();
    };
    // The core shares the fake with the fixture, so groups added later are found and recorded
    // batches can be read back.
    core = std::make_shared<model::Core>(dir.path(), crypto::generate_key_pair(), std::nullopt, sink,
                                         std::move(state), social, nullptr);
    std::ofstream(dir / "a.txt") << "a";
  }

  // A group of the friends with these seeds, kept in ascending id order as the store keeps it.
  void add_group(std::string id, std::vector<std::uint8_t> seeds) {
    model::Group group{id, "Team " + id, {}, false};
    for (std::uint8_t seed : seeds) group.members.push_back(friend_id(seed));
    // Sorting is by key bytes, so the members' order can differ from the order of the seeds given.
    // Tests that compare by position must use the stored list.
    std::ranges::sort(group.members, [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
    social->groups[id] = std::move(group);
  }
  // `count` active jobs, the first of them an incoming offer still waiting for its answer.
  void add_active_jobs(std::size_t count) {
    auto state = core->lock();
    for (std::size_t i = 0; i < count; ++i) {
      model::Job job = model::new_job(friend_id(1), "F", files::Manifest{});
      // An offer waiting for its answer takes up one of the 16 places like a running transfer.
      // With a count of 0 the loop adds nothing, this job included.
      if (i == 0) job.view.phase = model::Phase::Incoming;
      state->jobs.push_back(std::move(job));
    }
  }
  Result<std::string> send(std::string target, std::vector<std::filesystem::path> paths) {
    return rt.block_on(send_to_targets(core, std::move(target), std::move(paths), "for you"));
  }
  std::size_t jobs() { return core->lock()->jobs.size(); }
  // The outgoing job with this id: its peer and its offer's hours.
  std::pair<model::EndpointId, std::uint16_t> sent(const std::string& id) {
    auto state = core->lock();
    const model::Job* job = model::find_job(*state, id);
    EXPECT_NE(job, nullptr) << id;
    // EXPECT_NE only reports a missing job, so this return keeps the next line from reading
    // through a null pointer.
    if (job == nullptr || !job->record) return {};
    return {job->record->peer, job->record->meta.hours};
  }

  testing::Sandbox dir;
  runtime::Runtime rt = runtime::Runtime::single_threaded();
  std::shared_ptr<FakeConversations> social = std::make_shared<FakeConversations>();
  std::function<void()> on_event;
  // Declared last, so the fixture lets go of the core first, while on_event, which its sink reads
  // through this fixture, still exists.
  std::shared_ptr<model::Core> core;
};

TEST_F(SendToTargetsTest, aGroupSendStartsOneTransferPerMemberAndRecordsOneBatch) {
  add_group("g-team", {3, 1, 5, 2, 4});
  add_active_jobs(11);  // 11 + 5 is exactly the limit
  auto first = send("g-team", {dir / "a.txt"});
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(jobs(), 16u);

  ASSERT_EQ(social->recorded.size(), 1u);
  const model::Batch& batch = social->recorded[0];
  EXPECT_EQ(batch.name, "Team g-team");
  ASSERT_EQ(batch.ids.size(), 5u);
  // A group send answers with a single id, that of its first transfer.
  EXPECT_EQ(batch.ids.front(), *first);
  const auto& members = social->groups["g-team"].members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The batch keeps its ids in member order, so position i in one list belongs to position i in
    // the other.
    auto [peer, hours] = sent(batch.ids[i]);
    EXPECT_EQ(peer, members[i]) << "member " << i;
    EXPECT_EQ(hours, SEND_OFFER_HOURS);
  }
}

TEST_F(SendToTargetsTest, aSingleFriendSendIsOneTransferOfTwelveHours) {
  auto id = send(friend_id(2).to_text(), {dir / "a.txt"});
  ASSERT_TRUE(id) << id.error().describe();
  EXPECT_EQ(sent(*id), std::make_pair(friend_id(2), SEND_OFFER_HOURS));
  EXPECT_TRUE(social->recorded.empty());
}

TEST_F(SendToTargetsTest, refusalsStartNothingAndRecordNoBatch) {
  const std::string choose = "Choose between 1 and 10,000 files and folders.";
  // The group limit is checked for all members together: 12 + 5 = 17 is over 16, and so is 0 + 17.
  // The pending member is refused before any friend in the group gets a job. Missing paths show up
  // only in the first member's own send, hence "Sent to 0 friends." in front; a single friend gets
  // the bare message.
  const struct {
    const char* what;
    std::size_t active;
    std::string target;
    bool with_paths;
    std::string message;
  } cases[] = {
      {"5 members, 12 active", 12, "g-five", true, std::string(TOO_MANY_ACTIVE)},
      {"17 members, none active", 0, "g-all", true, std::string(TOO_MANY_ACTIVE)},
      {"a member with a pending request", 0, "g-pending", true, "This person isn't in your friends list."},
      {"a group without members", 0, "g-empty", true, std::string(EMPTY_GROUP)},
      {"\"g-\" alone is a group id", 0, "g-", true, "Group not found."},
      {"no paths to a group", 0, "g-five", false, "Sent to 0 friends. " + choose},
      {"no paths to one friend", 0, friend_id(1).to_text(), false, choose},
      {"one friend with 16 active", 16, friend_id(1).to_text(), true, "Finish a transfer before starting another."},
      {"one friend not a friend", 0, friend_id(40).to_text(), true, "This person isn't in your friends list."},
  };
  add_group("g-five", {1, 2, 3, 4, 5});
  add_group("g-all", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
  add_group("g-pending", {1, 40, 2});
  add_group("g-empty", {});
  for (const auto& c : cases) {
    // Each case starts from exactly its own number of active jobs, so an unchanged count
    // afterwards proves that the refused send added none.
    core->lock()->jobs.clear();
    add_active_jobs(c.active);
    std::vector<std::filesystem::path> paths;
    if (c.with_paths) paths.push_back(dir / "a.txt");
    auto refused = send(c.target, paths);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message, c.message) << c.what;
    EXPECT_EQ(jobs(), c.active) << c.what;
  }
  EXPECT_TRUE(social->recorded.empty());
}

TEST_F(SendToTargetsTest, aTargetThatIsNeitherAGroupNorAnEndpointIdFailsWithTheReadersError) {
  // "g" lacks the dash and so isn't a group id, unlike "g-" in the cases above. The expected text
  // is taken from the parser itself, so rewording its error doesn't break this test.
  for (std::string target : {"g", "x", ""}) {
    auto refused = send(target, {dir / "a.txt"});
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().message, model::parse_endpoint_id(target).error().message);
  }
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(SendToTargetsTest, aMemberWhoseSendFailsStopsTheGroupAndSaysHowManyStarted) {
  add_group("g-three", {1, 2, 3});
  // The first transfer's Change: the program begins to close, so the second member's send fails.
  on_event = [this] { core->closing.cancel(); };
  auto partial = send("g-three", {dir / "a.txt"});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, "Sent to 1 friends. Ostrel is closing.");
  // The transfer that had started stays. No batch is recorded, since that step comes only after
  // the last member.
  EXPECT_EQ(jobs(), 1u);
  EXPECT_TRUE(social->recorded.empty());
}

TEST_F(SendToTargetsTest, aBatchThatCannotBeRecordedFailsTheSendButKeepsTheTransfers) {
  add_group("g-two", {1, 2});
  social->batch_failure = "The conversation history couldn't be saved.";
  auto failed = send("g-two", {dir / "a.txt"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The conversation history couldn't be saved.");
  // Recording comes after both transfers have started, and its failure doesn't take them back: the
  // caller sees an error while two jobs go on.
  EXPECT_EQ(jobs(), 2u);
}

TEST_F(SendToTargetsTest, aFailedWidgetDropIsToldToThatWindowAloneAndASuccessToNone) {
  add_group("g-two", {1, 2});
  add_group("g-big", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
  auto app = std::make_shared<testing::FakeApp>();
  // A widget window's label is "widget-" followed by its group's id, which is how a failed drop
  // finds the window to tell.
  app->windows = {{"main", false}, {"widget-g-two", false}, {"widget-g-big", false}};

  rt.block_on(send_widget_drop(app, "g-two", {dir / "a.txt"}, core));
  EXPECT_TRUE(app->take_calls().empty());
  EXPECT_EQ(jobs(), 2u);
  ASSERT_EQ(social->recorded.size(), 1u);
  {
    // The lock is held until the block ends because job points into the state's own list.
    auto state = core->lock();  // a drop carries no note
    const model::Job* job = model::find_job(*state, social->recorded[0].ids[0]);
    ASSERT_TRUE(job != nullptr && job->record);
    EXPECT_EQ(job->record->meta.note, "");
  }

  rt.block_on(send_widget_drop(app, "g-big", {dir / "a.txt"}, core));
  // Two jobs are active from the first drop, and 2 + 17 = 19 is over the limit. Comparing the
  // whole list of calls also proves that "main" and "widget-g-two" were told nothing.
  EXPECT_EQ(app->take_calls(),
            std::vector<std::string>{R"(emit widget-g-big drop-error "You can have 16 transfers active at once.")"});
  EXPECT_EQ(jobs(), 2u);
}

}  // namespace
}  // namespace ostrel::sharing
