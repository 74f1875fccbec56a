/*
 * Queues transfers on a Core and checks what they leave: a job in the table, a record file on disk
 * and a delivery task in the Core's tracker. Everything runs on a single-threaded runtime, so a
 * delivery moves on only while a test has that runtime running. A refused request must add neither
 * job nor file. Two tests end a waiting delivery, one by cancelling its job and one by closing the
 * Core, and let the runtime go idle before they look at the outcome.
 */
#include "net/queue_send.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::net {
namespace {

model::EndpointId id_of(std::uint8_t byte) {
  model::EndpointId id{};
  id.bytes.fill(byte);
  return id;
}

struct QueueFixture {
  // Members are destroyed in reverse order: the fixture's hold on the Core goes before the
  // runtime, and the folder that both work in goes last.
  testing::Sandbox dir;
  runtime::Runtime rt = runtime::Runtime::single_threaded();
  std::shared_ptr<model::Core> core;
  model::EndpointId ana = id_of(1);
  std::filesystem::path a, b;

  explicit QueueFixture(model::EventSink events = [](model::CoreEvent) {}) {
    std::filesystem::create_directories(dir.path() / model::TRANSFERS_DIR);
    model::CoreState state;
    state.profile.contacts[ana] = model::Contact{"Ana", model::ContactStatus::Friend, std::nullopt};
    // Bo is a known contact but not yet a friend, which is what the "not a friend" case needs.
    state.profile.contacts[id_of(2)] = model::Contact{"Bo", model::ContactStatus::Outgoing, std::nullopt};
    core = std::make_shared<model::Core>(dir.path(), crypto::generate_key_pair(), std::nullopt,
                                         std::move(events), std::move(state), nullptr, nullptr);
    a = dir.path() / "a.txt";
    b = dir.path() / "b.txt";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
  }
  // Returns once the transfer is queued, not once it is delivered; the delivery stays behind as a
  // task waiting for the friend.
  Result<std::string> queue(SendRequest request) { return rt.block_on(queue_send(core, std::move(request))); }
  std::size_t jobs() { return core->lock()->jobs.size(); }
  std::size_t record_files() {
    // Flushed first, so that the count includes what the store still had to write or remove.
    core->store().flush();
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() / model::TRANSFERS_DIR)) ++n;
    return n;
  }
};

TEST(QueueSend, AgentRequestIdsAreIdempotentByFingerprint) {
  QueueFixture fx;
  // The pair is a request ID and a fingerprint. Repeating both gives back the first transfer's id
  // and adds no job; the same ID with another fingerprint is refused.
  const model::AgentRequest first{"req-1", "print-a"};
  auto queued = fx.queue({fx.ana, {fx.a}, "", 12, first});
  ASSERT_TRUE(queued.has_value()) << queued.error().describe();
  auto again = fx.queue({fx.ana, {fx.a}, "", 12, first});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *queued);
  EXPECT_EQ(fx.jobs(), 1u);

  auto other = fx.queue({fx.ana, {fx.b}, "", 12, model::AgentRequest{"req-1", "print-b"}});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "Request ID already used for a different transfer.");

  // Still refused once the first transfer is only history.
  model::finish_job(*fx.core, *queued, model::Outcome::done());
  other = fx.queue({fx.ana, {fx.b}, "", 12, model::AgentRequest{"req-1", "print-b"}});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "Request ID already used for a different transfer.");
}

TEST(QueueSend, QueuedJobHasItsRecordAndCleanNote) {
  QueueFixture fx;
  auto queued = fx.rt.block_on(send_dropped(fx.core, {fx.ana, {fx.a, fx.b}, "  hi\r\nthere ", 12, std::nullopt}));
  ASSERT_TRUE(queued.has_value()) << queued.error().describe();
  // Kept until the end of the test, because `job` points into the table that this lock guards.
  auto state = fx.core->lock();
  const model::Job* job = model::find_job(*state, *queued);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->phase(), model::Phase::Queued);
  EXPECT_EQ(job->view.note, "hi\nthere");
  EXPECT_EQ(job->view.shared, *queued);
  // The 12 hours count from the first offer. Nothing has been offered yet, so there is neither an
  // offered time nor an expiry.
  EXPECT_FALSE(job->view.expires.has_value());
  ASSERT_TRUE(job->record.has_value());
  EXPECT_EQ(job->record->meta.id, *queued);
  EXPECT_FALSE(job->record->meta.offered.has_value());
  EXPECT_TRUE(std::filesystem::exists(fx.dir.path() / model::TRANSFERS_DIR / (*queued + ".job")));
}

TEST(QueueSend, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(QueueFixture&)> setup;
    SendRequest request;
    std::string_view message;
  };
  QueueFixture probe;  // for the paths and ids only
  const std::vector<Case> cases = {
      {"not a friend", nullptr, {id_of(2), {probe.a}, "", 12, std::nullopt}, "This person isn't in your friends list."},
      {"closing", [](QueueFixture& fx) { fx.core->closing.cancel(); }, {probe.ana, {probe.a}, "", 12, std::nullopt},
       "Ostrel is closing."},
      {"long note", nullptr, {probe.ana, {probe.a}, std::string(501, 'x'), 12, std::nullopt},
       "Use up to 500 characters for a note."},
      {"bad hours", nullptr, {probe.ana, {probe.a}, "", 2, std::nullopt}, "Invalid expiry."},
      {"table full",
       [](QueueFixture& fx) {
         // Sixteen unfinished jobs fill the table, so the request would be the seventeenth. They
         // are pushed straight into it without records, so the count of record files stays at zero
         // here too.
         for (int i = 0; i < 16; ++i) fx.core->lock()->jobs.push_back(model::new_job(fx.ana, "Ana", files::Manifest{}));
       },
       {probe.ana, {probe.a}, "", 12, std::nullopt}, "Finish a transfer before starting another."},
  };
  for (const auto& c : cases) {
    QueueFixture fx;
    if (c.setup) c.setup(fx);
    // Compared with the count after setup and not with zero, since the "table full" case starts
    // with 16 jobs.
    const std::size_t before = fx.jobs();
    SendRequest request = c.request;
    // Moves the path from the probe's folder to this fixture's, keeping the name: a.txt under the
    // probe becomes a.txt under `fx`, where the file exists for this Core.
    for (auto& path : request.paths) path = fx.dir.path() / path.filename();
    if (request.peer == probe.ana) request.peer = fx.ana;
    auto refused = fx.queue(std::move(request));
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error().message, c.message) << c.what;
    EXPECT_EQ(fx.jobs(), before) << c.what;
    EXPECT_EQ(fx.record_files(), 0u) << c.what;
  }
}

// A delivery task that fails is heard: Core's task tracker writes its error to standard error,
// named and with its cause. Here the event sink throws when the cancelled job ends.
TEST(QueueSend, AFailingDeliveryTaskIsReportedWithItsCause) {
  // The sink lets events through until it is armed, so that queueing succeeds and only the end of
  // the job throws. The flag is shared because the sink lives on inside the Core.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  QueueFixture fx([armed](model::CoreEvent) {
    if (armed->load()) throw std::runtime_error("the page is gone");
  });
  auto queued = fx.queue({fx.ana, {fx.a}, "", 12, std::nullopt});
  ASSERT_TRUE(queued.has_value()) << queued.error().describe();
  EXPECT_EQ(fx.core->tasks.running(), 1u);  // waiting for Ana to come online

  armed->store(true);
  ::testing::internal::CaptureStderr();
  model::cancel_job(*fx.core, *queued);
  // cancel_job only signals. The delivery task sees it when the runtime runs again, and the sink's
  // exception then ends that task instead of reaching this test.
  fx.rt.run_until_idle();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  // A task that ended by an exception must leave the tracker as well, or waiting for idle at
  // shut-down would never finish.
  EXPECT_EQ(fx.core->tasks.running(), 0u);
  EXPECT_NE(reported.find("delivering transfer " + *queued + ": task failed: the page is gone"), std::string::npos)
      << reported;
}

// Shut-down awaits the tracked tasks: a delivery waiting for its friend ends once Core closes,
// and leaves its job and record for the next start.
TEST(QueueSend, WaitingForTheTasksLastsUntilADeliveryHasEnded) {
  QueueFixture fx;
  auto queued = fx.queue({fx.ana, {fx.a}, "", 12, std::nullopt});
  ASSERT_TRUE(queued.has_value()) << queued.error().describe();
  auto idle = runtime::spawn(fx.rt.executor(), fx.core->tasks.wait_idle());
  // Returns when nothing can make progress, even with tasks still waiting. That gives wait_idle
  // its chance to finish, so the check below shows that it is held up by the delivery.
  fx.rt.run_until_idle();
  EXPECT_FALSE(idle.is_finished());

  fx.core->closing.cancel();
  fx.rt.run_until_idle();
  EXPECT_TRUE(idle.is_finished());
  EXPECT_EQ(fx.core->tasks.running(), 0u);
  EXPECT_EQ(fx.jobs(), 1u);
  EXPECT_EQ(fx.record_files(), 1u);
}

TEST(QueueSend, FlaggedJobsAreTakenOnce) {
  std::vector<model::Job> jobs(3);
  jobs[0].view.id = "a";
  jobs[1].view.id = "b";
  jobs[2].view.id = "c";
  jobs[0].deliver = jobs[2].deliver = true;
  // Taking the ids also clears their flags: the first call gives "a" and "c" in table order, the
  // second gives none, so no job is delivered twice for one flag.
  EXPECT_EQ(take_flagged_job_ids(jobs), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(take_flagged_job_ids(jobs).empty());
}

}  // namespace
}  // namespace ostrel::net
