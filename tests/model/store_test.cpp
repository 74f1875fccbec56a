#include "model/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "model/friends.hpp"
#include "model/history.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "model_fixture.hpp"
#include "support/failing_fs.hpp"

namespace ostrel::model {
namespace {

using ostrel::testing::FailingStoreFs;
using ostrel::testing::run_task;
using testing::Installation;
using testing::read_text;
using testing::seeded_id;

bool ends_with(std::string_view name, std::string_view tail) { return name.ends_with(tail); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = load_core(home_.data(), home_.downloads(), home_.recorder.sink(), Loaders{.load_conversations = {}, .load_folders = {}, .store_fs = &fs_});
    ASSERT_TRUE(loaded);
    core_ = *loaded;
  }
  // An outgoing job in the table, without a record yet.
  std::string add_job() {
    Job job = new_job(seeded_id(1), "Bo", files::Manifest{{{"a.txt", 1}}});
    std::string id = job.view.id;
    core_->lock()->jobs.push_back(std::move(job));
    return id;
  }
  // Queues the job's record under the main lock, as the transfer code does.
  PendingWrite save(const std::string& id, std::string note) {
    Record record{id, seeded_id(1), std::nullopt, Meta{id, std::move(note), 12, std::nullopt}, false, SendPayload{}};
    auto state = core_->lock();
    auto queued = save_record(record, *core_);
    EXPECT_TRUE(queued) << queued.error().describe();
    find_job(*state, id)->record = std::move(record);
    return std::move(*queued);
  }
  std::filesystem::path record_file(const std::string& id) const {
    return home_.data() / TRANSFERS_DIR / (id + ".job");
  }

  FailingStoreFs fs_;
  Installation home_;
  std::shared_ptr<Core> core_;
};

// The writes of records and of the history used to run, with their flush to the disk, while the
// main lock was held, so a slow disk stalled every other task and the GTK main thread with it.
TEST_F(StoreTest, aRecordOrHistoryBeingWrittenLeavesTheMainLockFree) {
  const std::string id = add_job();
  fs_.hold([](std::string_view name) { return ends_with(name, ".job") || name == HISTORY_FILE; });
  PendingWrite pending = save(id, "first");
  ASSERT_TRUE(fs_.wait_held(1));

  // Another task takes the main lock while the record waits on the disk, and a finishing job
  // queues its history behind it without waiting for either.
  runtime::Runtime runtime(2);
  auto other = [](std::shared_ptr<Core> core) -> runtime::Task<std::size_t> { co_return core->lock()->jobs.size(); };
  EXPECT_EQ(runtime.block_on(other(core_)).value(), 1u);
  finish_job(*core_, add_job(), Outcome::cancelled());
  EXPECT_EQ(core_->lock()->jobs.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(record_file(id)));

  fs_.release();
  ASSERT_TRUE(run_task(pending.result()));
  core_->store().flush();
  EXPECT_NE(read_text(record_file(id)).find("\"first\""), std::string::npos);
  EXPECT_EQ(load_history(home_.data()).size(), 1u);
}

TEST_F(StoreTest, writesAndRemovalsKeepTheirOrderAndFailuresAreReported) {
  const std::string id = add_job();
  fs_.hold([](std::string_view name) { return ends_with(name, ".job"); });
  PendingWrite first = save(id, "first");
  PendingWrite second = save(id, "second");
  ASSERT_TRUE(fs_.wait_held(1));
  fs_.release();
  ASSERT_TRUE(run_task(first.result()));
  ASSERT_TRUE(run_task(second.result()));
  EXPECT_NE(read_text(record_file(id)).find("\"second\""), std::string::npos) << "the last write wins";

  // A removal queued after a write is done after it: the file does not come back.
  fs_.hold([](std::string_view name) { return ends_with(name, ".job"); });
  PendingWrite third = save(id, "third");
  queue_delete_record(*core_, id);
  fs_.release();
  EXPECT_TRUE(run_task(third.result()));
  core_->store().flush();
  EXPECT_FALSE(std::filesystem::exists(record_file(id)));

  // A failed write comes back in the sentence of its store, the system's error as cause; a
  // failed history write of a finishing job becomes the notice.
  fs_.fail(ENOSPC, [](std::string_view) { return true; });
  auto refused = run_task(save(id, "fourth").result());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Couldn't save this transfer on this computer.");
  EXPECT_FALSE(refused.error().causes.empty());
  home_.recorder.take();
  finish_job(*core_, id, Outcome::cancelled());
  core_->store().flush();
  EXPECT_EQ(home_.recorder.count<event::Notice>(), 1u);
  EXPECT_EQ(core_->lock()->jobs.back().view.phase, Phase::Cancelled) << "the table changed first";
}

// The hello exchange decides on the friends list and saves it in one step; it used to write
// friends.json with the main lock held. A profile that moved while the copy was written is
// decided again; when that retry saves nothing, the file used to keep the copy memory never took.
TEST_F(StoreTest, aFriendsListStepSavesOffTheLockAndIsDecidedAgainWhenTheListMoved) {
  fs_.hold([](std::string_view name) { return name == FRIENDS_FILE; });
  int decisions = 0;
  int commits = 0;
  const ProfileDecision decide = [&](const CoreState& state, Profile& copy) -> Result<bool> {
    ++decisions;
    if (state.profile.name == "Moved") return false;  // nothing left to save
    copy.name = "Step";
    return true;
  };
  const ProfileCommit commit = [&](CoreState& state) {
    ++commits;
    EXPECT_EQ(state.profile.name, "Moved");
  };
  Status stepped = fail("not run");
  std::thread stepping([&] { stepped = run_task(update_profile(*core_, decide, commit)); });
  ASSERT_TRUE(fs_.wait_held(1));

  // The lock is free while the copy waits on the disk; the list moves meanwhile, as another
  // edit's swap would move it.
  core_->lock()->profile.name = "Moved";
  EXPECT_EQ(commits, 0);
  fs_.release();
  stepping.join();
  ASSERT_TRUE(stepped) << stepped.error().describe();
  EXPECT_EQ(decisions, 2);
  EXPECT_EQ(commits, 1);
  core_->store().flush();
  auto stored = read_profile(read_text(home_.data() / FRIENDS_FILE));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Moved") << "the file follows memory again";
  EXPECT_EQ(fs_.written(), (std::vector<std::string>{"friends.json", "friends.json"}));

  // A refusal leaves memory and file alone and commits nothing.
  const ProfileDecision refuse = [](const CoreState&, Profile&) -> Result<bool> { return fail("No."); };
  auto refused = run_task(update_profile(*core_, refuse, commit));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "No.");
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(fs_.written().size(), 2u);
}

}  // namespace
}  // namespace ostrel::model
