/*
 * Checks what a core's state looks like once it is turned into a snapshot and its JSON text. The
 * tests put contacts, a link and jobs straight into a core loaded from a test installation, then
 * compare build_snapshot and snapshot_json with exact output. The image rules are also tried on
 * single jobs that are in no table, where job_view and job_preview have to agree.
 */
#include "model/snapshot.hpp"

#include <gtest/gtest.h>

#include "model/friends.hpp"
#include "model_fixture.hpp"

namespace ostrel::model {
namespace {

using testing::fixture;
using testing::Installation;
using testing::seeded_id;

// Its closed() stays false even after close(), so a link built on it counts as open for the whole
// test.
class NullConnection final : public PeerConnection {
 public:
  void close(std::uint64_t, std::string_view) override {}
  bool closed() const override { return false; }
};

// Each entry is one byte long, so three names make a manifest of 3 bytes in total.
files::Manifest manifest_of(std::initializer_list<const char*> names) {
  files::Manifest manifest;
  for (const char* name : names) manifest.entries.push_back({name, 1});
  return manifest;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Adds a job with a fixed id and returns a pointer to it; the caller holds no lock.
  void add(Job job, std::string id) {
    // Replaces the id from new_job, because the text compared with the fixture has to be the same
    // on each run.
    job.view.id = std::move(id);
    // The guard from lock() is a temporary, so the lock is released again at the end of this
    // statement.
    core_->lock()->jobs.push_back(std::move(job));
  }
  Installation home_;
  // Declared after home_, which its initializer reads; swapping the two would use home_ before it
  // is built.
  std::shared_ptr<Core> core_ = *home_.load();
};

TEST_F(SnapshotTest, anEmptyCoreGivesEmptyListsWithoutSpaces) {
  // Sets a fixed folder, since the expected text spells the path out.
  ASSERT_TRUE(ostrel::testing::run_task(set_downloads(*core_, "/home/ann/Downloads")));
  auto json = snapshot_json(build_snapshot(*core_));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"name":"","downloads":"/home/ann/Downloads","previous":null,"contacts":[],"jobs":[],"offline":false})");
}

TEST_F(SnapshotTest, isWrittenExactlyNewestJobFirst) {
  ASSERT_TRUE(ostrel::testing::run_task(set_name(*core_, "Ann")));
  ASSERT_TRUE(ostrel::testing::run_task(set_downloads(*core_, "/home/ann/Downloads")));
  const EndpointId bo = seeded_id(1), cy = seeded_id(2), dee = seeded_id(3);
  ASSERT_TRUE(ostrel::testing::run_task(edit_profile(*core_, [&](Profile& p) -> Status {
    p.contacts[bo] = Contact{"Bo", ContactStatus::Friend, std::nullopt};
    p.contacts[cy] = Contact{"Cy", ContactStatus::Outgoing, "BBBBBBBBBBBBBBBBBBBBBA"};
    p.contacts[dee] = Contact{"Dee", ContactStatus::Incoming, std::nullopt};
    return {};
  })));
  // An outgoing request is never online, even while a link to the person exists.
  core_->lock()->links[cy] = PeerLink{std::make_shared<NullConnection>()};

  // A live outgoing send: its image items show, one beyond its items does not.
  Job sending = new_job(bo, "Bo", manifest_of({"a.png", "b.txt"}));
  sending.view.phase = Phase::Sending;
  sending.view.progress = 1;
  // A source pairs an item's index with a path. The manifest has items 0 and 1, so index 5 matches
  // none.
  sending.sources = {{0, "/home/ann/a.png"}, {5, "/home/ann/z.png"}};
  add(std::move(sending), "AQAAAAAAAAAAAAAAAAAAAA");

  // An incoming offer: previews show by name; one for item 7 of 3 does not.
  auto [sender, receiver] = runtime::oneshot<bool>();
  // The receiver stays in scope until the test ends, so the sender moved into the offer still has
  // its other end when the snapshot is built.
  Job offer = new_job(bo, "Bo", manifest_of({"x.jpg", "y.jpg", "z.jpg"}), std::move(sender));
  offer.view.note = "hi";
  offer.view.shared = "AgAAAAAAAAAAAAAAAAAAAA";
  offer.view.expires = 1700043200;
  // The items are 0 to 2, so index 1 belongs to y.jpg and 7 to nothing.
  offer.previews = {{1, "/9j/"}, {7, "/9j/"}};
  add(std::move(offer), "AgAAAAAAAAAAAAAAAAAAAA");

  // A receiving job with a speed shows no images.
  Job receiving = new_job(bo, "Bo", manifest_of({"r.png"}));
  receiving.view.incoming = true;
  receiving.view.phase = Phase::Receiving;
  receiving.view.speed = 4096;
  receiving.sources = {{0, "/in/r.png"}};
  add(std::move(receiving), "AwAAAAAAAAAAAAAAAAAAAA");

  // A cancelled outgoing send that has not finished yet shows none either.
  Job cancelled = new_job(bo, "Bo", manifest_of({"c.png"}));
  cancelled.sources = {{0, "/home/ann/c.png"}};
  // Only the token changes here, not the phase, so the image has to be hidden because of the
  // token.
  cancelled.token.cancel();
  add(std::move(cancelled), "BAAAAAAAAAAAAAAAAAAAAA");

  auto json = snapshot_json(build_snapshot(*core_));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, fixture("snapshot.json"));
}

TEST_F(SnapshotTest, previewsServeExactlyTheShownImages) {
  Job done = new_job(seeded_id(1), "Bo", manifest_of({"pic.png"}));
  done.view.incoming = true;
  done.view.phase = Phase::Done;
  done.view.path = "/in/pic.png";
  done.sources = {{0, "/in/pic.png"}};
  EXPECT_EQ(job_view(done).images, (std::vector<ItemText>{{0, "pic.png"}}));
  EXPECT_EQ(job_preview(done, 0), std::filesystem::path("/in/pic.png"));
  // The manifest holds item 0 alone, so index 1 gives no path.
  EXPECT_EQ(job_preview(done, 1), std::nullopt);

  Job cancelled = new_job(seeded_id(1), "Bo", manifest_of({"c.png"}));
  cancelled.sources = {{0, "/home/ann/c.png"}};
  // Asked before the cancel as well, which shows that the empty answers below come from the cancel
  // and not from the way the job was set up.
  EXPECT_EQ(job_preview(cancelled, 0), std::filesystem::path("/home/ann/c.png"));
  cancelled.token.cancel();
  EXPECT_TRUE(job_view(cancelled).images.empty());
  EXPECT_EQ(job_preview(cancelled, 0), std::nullopt);

  // Takes over the finished job with its sources and path, so the phase is the only difference
  // from the case that showed an image.
  Job failed = std::move(done);
  failed.view.phase = Phase::Failed;
  EXPECT_TRUE(job_view(failed).images.empty());
  EXPECT_EQ(job_preview(failed, 0), std::nullopt);
}

TEST_F(SnapshotTest, aJobThatFinishedLaterIsListedFirst) {
  Job first = new_job(seeded_id(1), "Bo", manifest_of({"a"}));
  // Copied now, because the job is moved into the table before its id is needed again.
  const std::string first_id = first.view.id;
  Job second = new_job(seeded_id(1), "Bo", manifest_of({"b"}));
  const std::string second_id = second.view.id;
  core_->lock()->jobs.push_back(std::move(first));
  core_->lock()->jobs.push_back(std::move(second));
  // Finishes the job that was pushed first; if push order alone decided, the second would lead the
  // list.
  finish_job(*core_, first_id, Outcome::done());
  auto snapshot = build_snapshot(*core_);
  ASSERT_EQ(snapshot.jobs.size(), 2u);
  EXPECT_EQ(snapshot.jobs[0].id, first_id);
  EXPECT_EQ(snapshot.jobs[1].id, second_id);
}

}  // namespace
}  // namespace ostrel::model
