/*
 * Checks how a transfer goes through the job table: it is admitted, answered, changed while
 * active, cancelled, and finished into history or discarded. The first group of tests runs on a
 * Core with a fixed clock and recorded events; the second calls the transition functions on plain
 * jobs, or gives a Core its own event sink. The table is reached through the Core's lock, and a
 * transition returns an event that goes out once that lock is released. History is written through
 * the store, so tests flush it before they read the file or expect the notice of a failed write.
 */
#include "model/jobs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "base/clock.hpp"
#include "model/core.hpp"
#include "model/friends.hpp"
#include "model/history.hpp"
#include "model_fixture.hpp"
#include "runtime/channel.hpp"

namespace ostrel::model {
namespace {

using testing::Installation;
using testing::read_text;
using testing::seeded_id;

// The fixture's clock stands at this second, so finish times and expiries can be compared exactly.
constexpr std::uint64_t NOW = 1'700'000'000;

// Each file has 10 bytes, so the two files of a fixture job give a size of 20, which is the
// progress expected once it is done.
files::Manifest files_manifest(std::size_t n) {
  files::Manifest manifest;
  for (std::size_t i = 0; i < n; ++i) manifest.entries.push_back({"f" + std::to_string(i) + ".png", 10});
  return manifest;
}

// The order of the members matters. The clock is set before the installation and the Core are
// built, and as members are destroyed in reverse, it is put back after both are gone. The
// receivers stand in for the tasks that wait on an offer's answer: they must stay alive, because
// an offer whose receiver is gone counts as expired.
class JobsTest : public ::testing::Test {
 protected:
  // Adds a job in `phase` and returns its id.
  std::string add(Phase phase, bool incoming = false, const EndpointId& peer = seeded_id(1)) {
    std::optional<AnswerSender> answer;
    if (incoming) {
      auto [sender, receiver] = runtime::oneshot<bool>();
      answer = std::move(sender);
      receivers_.push_back(std::move(receiver));
    }
    Job job = new_job(peer, "Bo", files_manifest(2), std::move(answer));
    // Replaces the phase new_job chose, so that a test can start from any point of a transfer.
    job.view.phase = phase;
    std::string id = job.view.id;
    auto state = core_->lock();
    EXPECT_TRUE(add_job(*state, std::move(job)));
    return id;
  }
  Job copy_view_of(std::string_view id) {
    auto state = core_->lock();
    Job* job = find_job(*state, id);
    EXPECT_NE(job, nullptr);
    // Takes the members the tests look at one by one and leaves the answer with the job in the
    // table. The copy can be examined without holding the lock. The id must be in the table.
    Job copy;
    copy.view = job->view;
    copy.token = job->token;
    copy.sources = job->sources;
    copy.location = job->location;
    copy.deliver = job->deliver;
    return copy;
  }
  std::size_t finished_count() {
    auto state = core_->lock();
    return std::count_if(state->jobs.begin(), state->jobs.end(), [](const Job& j) { return !j.active(); });
  }

  base::ScopedClockOverride clock_{NOW};
  Installation home_;
  std::shared_ptr<Core> core_ = home_.named("Ann");
  std::vector<runtime::OneshotReceiver<bool>> receivers_;
};

TEST_F(JobsTest, admitsSixteenActiveJobsAndNoneWhileUpdating) {
  const Phase active[] = {Phase::Queued, Phase::Waiting, Phase::Incoming, Phase::Sending,
                          Phase::Receiving, Phase::Saving};
  // Goes through the six active phases in turn: sixteen jobs use the first four phases three times
  // and the last two twice, so all of them count towards the limit.
  for (int i = 0; i < 16; ++i) add(active[i % 6]);
  {
    auto state = core_->lock();
    // Finished jobs do not count.
    Job done = new_job(seeded_id(1), "Bo", files_manifest(1));
    done.view.phase = Phase::Done;
    // Goes into the table directly, past the check in add_job.
    state->jobs.push_back(std::move(done));
    auto refused = add_job(*state, new_job(seeded_id(1), "Bo", files_manifest(1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Finish a transfer before starting another.");
    // Empties the table so that the limit cannot be the reason for the next refusal.
    state->jobs.clear();

    updating = true;
    auto updating_refused = add_job(*state, new_job(seeded_id(1), "Bo", files_manifest(1)));
    // Reset before the assertions, because a failed ASSERT leaves the test at once and the flag,
    // which is not part of the fixture, would stay set for the tests after it.
    updating = false;
    ASSERT_FALSE(updating_refused);
    EXPECT_EQ(updating_refused.error().message, "Ostrel is updating.");
    EXPECT_TRUE(state->jobs.empty());
  }
}

TEST_F(JobsTest, theHundredAndFirstFinishedJobDropsTheOldestFinishedOne) {
  // Added first and so older than all the finished jobs. Dropping simply the front of the table
  // would lose it; the limit must pass over active jobs.
  const std::string active = add(Phase::Sending);
  std::string first;
  for (int i = 0; i < 101; ++i) {
    const std::string id = add(Phase::Queued);
    if (i == 0) first = id;
    // Finished within the loop, so no more than two jobs are active at a time and the limit of
    // sixteen is not met.
    finish_job(*core_, id, Outcome::done());
  }
  EXPECT_EQ(finished_count(), 100u);
  {
    auto state = core_->lock();
    EXPECT_EQ(find_job(*state, first), nullptr);
    ASSERT_NE(find_job(*state, active), nullptr);
    EXPECT_EQ(state->jobs.front().view.id, active);
  }
  core_->store().flush();
  EXPECT_EQ(load_history(home_.data()).size(), 100u);
}

TEST_F(JobsTest, finishingAppliesTheOutcome) {
  struct Case {
    const char* what;
    bool incoming;
    Outcome outcome;
    Phase phase;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> error;
  };
  Error failure("Couldn't reach your friend.");
  // The cause must not show up in the job's error, which holds the outer message alone.
  failure.with_cause("deadline has elapsed");
  // A path is kept for a job that is both incoming and done. The declined case builds its Outcome
  // by hand to give it a path, which finishing must then drop.
  const Case cases[] = {
      {"done incoming", true, Outcome::done("/in/f0.png"), Phase::Done, "/in/f0.png", {}},
      {"done outgoing ignores the path", false, Outcome::done("/in/x"), Phase::Done, {}, {}},
      {"failed keeps the outer message", false, Outcome::failed(failure), Phase::Failed, {},
       "Couldn't reach your friend."},
      {"declined drops a path", true, Outcome{Outcome::Final{Phase::Declined, "/in/x"}}, Phase::Declined,
       {}, {}},
      {"cancelled", false, Outcome::cancelled(), Phase::Cancelled, {}, {}},
  };
  for (const auto& c : cases) {
    const std::string id = add(c.incoming ? Phase::Saving : Phase::Sending, c.incoming);
    finish_job(*core_, id, c.outcome);
    Job job = copy_view_of(id);
    EXPECT_EQ(job.view.phase, c.phase) << c.what;
    EXPECT_EQ(job.view.path, c.path) << c.what;
    EXPECT_EQ(job.location, c.path) << c.what;
    EXPECT_EQ(job.view.error, c.error) << c.what;
    EXPECT_EQ(job.view.finished, NOW) << c.what;
    // The job had two names while active; finishing cuts the list to one, the number the history
    // accepts.
    EXPECT_EQ(job.view.names.size(), 1u) << c.what;
    // Done sets the progress to the full size, 2 files of 10 bytes. Other endings leave it where
    // it was, here at 0.
    EXPECT_EQ(job.view.progress, c.phase == Phase::Done ? 20u : 0u) << c.what;
  }
}

// Finishing must happen once: a task and a cancel may both try to end the same job, and the second
// attempt must not change the outcome or add a write.
TEST_F(JobsTest, finishingAnUnknownOrFinishedJobWritesAndReportsNothing) {
  const std::string id = add(Phase::Sending);
  finish_job(*core_, id, Outcome::done());
  core_->store().flush();
  // With the file gone, any further write would show by bringing it back.
  std::filesystem::remove(home_.data() / "history.json");
  home_.recorder.take();
  finish_job(*core_, id, Outcome::cancelled());
  finish_job(*core_, "unknown", Outcome::cancelled());
  // A late phase setter does not pull the finished job back into the table.
  set_job_sending(*core_, id);
  pause_job(*core_, id);
  EXPECT_EQ(copy_view_of(id).view.phase, Phase::Done);
  core_->store().flush();
  EXPECT_FALSE(std::filesystem::exists(home_.data() / "history.json"));
  EXPECT_TRUE(home_.recorder.take().empty());
}

TEST_F(JobsTest, aFailedHistoryWriteIsReportedAsANotice) {
  const std::string id = add(Phase::Sending);
  // The folder with something in it cannot be replaced by the history file, so the write fails.
  std::filesystem::create_directories(home_.data() / "history.json" / "blocker");
  home_.recorder.take();
  finish_job(*core_, id, Outcome::done());
  // Unlike the history commands, finishing does not depend on the write: the transfer is over
  // whether or not it can be recorded.
  EXPECT_EQ(copy_view_of(id).view.phase, Phase::Done);
  core_->store().flush();
  auto events = home_.recorder.take();
  // The change comes from finishing itself and the notice from the failed write after it, hence
  // the flush before the events are taken.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::Change>(events[0]));
  ASSERT_TRUE(std::holds_alternative<event::Notice>(events[1]));
  EXPECT_EQ(std::get<event::Notice>(events[1]).text, "Couldn't save transfer history on this computer.");
}

TEST_F(JobsTest, answersAnOfferOnce) {
  const std::string id = add(Phase::Incoming, true);
  ASSERT_TRUE(answer_offer(*core_, id, true));
  // The receiver belongs to the job added last, and the answer reaches it through the channel.
  EXPECT_EQ(receivers_.back().try_recv(), true);
  auto again = answer_offer(*core_, id, false);
  ASSERT_FALSE(again);
  // The first answer used up the sender, so a second is refused even though the job is still
  // there. A job no longer in the table gets a different message.
  EXPECT_EQ(again.error().message, "You've already answered.");
  EXPECT_EQ(answer_offer(*core_, "gone", true).error().message, "Transfer ended.");

  // One second after its expiry the offer has lapsed and the answer stays untaken.
  const std::string lapsing = add(Phase::Incoming, true);
  {
    auto state = core_->lock();
    find_job(*state, lapsing)->view.expires = NOW - 1;
  }
  EXPECT_EQ(answer_offer(*core_, lapsing, true).error().message, "This offer has expired.");
  EXPECT_TRUE(core_->lock()->jobs.back().answer.has_value());

  // The task that held the offer is gone.
  const std::string orphan = add(Phase::Incoming, true);
  // Drops the receiving end, so the answer has nobody to go to.
  receivers_.pop_back();
  EXPECT_EQ(answer_offer(*core_, orphan, true).error().message, "This offer has expired.");

  const std::string cancelled = add(Phase::Incoming, true);
  // Cancelling an offer that a task holds only cancels its token, so the job is still in the table
  // and still incoming. Answering must look at the token to refuse it.
  cancel_job(*core_, cancelled);
  EXPECT_EQ(answer_offer(*core_, cancelled, true).error().message, "This offer has expired.");
}

// A running task ends its own job when it sees the cancelled token, so cancel_job must not finish
// it as well. A paused transfer and a restored delivery have no task to do so and would stay
// active for good, so these are finished on the spot.
TEST_F(JobsTest, cancelFinishesOnlyJobsNoTaskDrives) {
  const std::string interrupted = add(Phase::Receiving, true);
  const std::string restored = add(Phase::Queued);
  const std::string sending = add(Phase::Sending);
  {
    auto state = core_->lock();
    find_job(*state, interrupted)->view.paused = true;
    find_job(*state, restored)->deliver = true;
  }
  for (const auto& id : {interrupted, restored, sending}) cancel_job(*core_, id);
  EXPECT_EQ(copy_view_of(interrupted).view.phase, Phase::Cancelled);
  EXPECT_EQ(copy_view_of(restored).view.phase, Phase::Cancelled);
  Job still = copy_view_of(sending);
  EXPECT_EQ(still.view.phase, Phase::Sending);
  EXPECT_TRUE(still.token.is_cancelled());
}

TEST_F(JobsTest, newJobSummarisesTheOffer) {
  files::Manifest folder;
  // One folder at the top with a folder and two files below it: entries without a size are
  // folders. The summary shows one item and two files, though the manifest has four entries.
  folder.entries = {{"Photos", std::nullopt}, {"Photos/a.jpg", 5}, {"Photos/in", std::nullopt},
                    {"Photos/in/b.jpg", std::numeric_limits<std::uint64_t>::max()}};
  auto [sender, receiver] = runtime::oneshot<bool>();
  Job job = new_job(seeded_id(1), "Bo", folder, std::move(sender));
  EXPECT_EQ(job.view.items, 1u);
  EXPECT_EQ(job.view.names, std::vector<std::string>{"Photos"});
  EXPECT_EQ(job.view.folders, std::vector<bool>{true});
  EXPECT_EQ(job.view.count, 2u);
  // The sum stops at the largest value; 5 plus that value would otherwise wrap round to 4.
  EXPECT_EQ(job.view.size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(job.view.phase, Phase::Incoming);
  EXPECT_EQ(job.view.peer, seeded_id(1).to_text());
  EXPECT_EQ(job.view.hours, 12);
  ASSERT_TRUE(job.entries);
  // An incoming job keeps the full manifest, here all four entries; the outgoing one below has
  // none. The answer sender is what makes new_job treat the offer as incoming.
  EXPECT_EQ(job.entries->size(), 4u);
  EXPECT_EQ(job.view.id.size(), 22u);

  Job outgoing = new_job(seeded_id(1), "Bo", folder);
  EXPECT_EQ(outgoing.view.phase, Phase::Queued);
  EXPECT_FALSE(outgoing.entries);
}

// Keeps a log of the calls to close and reports itself closed from the first one on. The test
// holds its own pointer, so the log can be read after the link has left the table.
class RecordingConnection final : public PeerConnection {
 public:
  void close(std::uint64_t code, std::string_view reason) override {
    log.emplace_back(code, std::string(reason));
  }
  bool closed() const override { return !log.empty(); }
  std::vector<std::pair<std::uint64_t, std::string>> log;
};

TEST_F(JobsTest, removingAFriendClosesTheLinkAndEndsTheirTransfers) {
  const EndpointId bo = seeded_id(1);
  ASSERT_TRUE(ostrel::testing::run_task(edit_profile(*core_, [&](Profile& p) -> Status {
    p.contacts[bo] = Contact{"Bo", ContactStatus::Friend, std::nullopt};
    return {};
  })));
  auto connection = std::make_shared<RecordingConnection>();
  core_->lock()->links[bo] = PeerLink{connection};
  // Four transfers, one for each way this can go: driven by a task, paused, restored but not
  // started, and one with another peer that must stay untouched.
  const std::string receiving = add(Phase::Receiving, true, bo);
  const std::string interrupted = add(Phase::Receiving, true, bo);
  const std::string restored = add(Phase::Queued, false, bo);
  const std::string other = add(Phase::Sending, false, seeded_id(2));
  {
    auto state = core_->lock();
    find_job(*state, interrupted)->view.paused = true;
    find_job(*state, restored)->deliver = true;
  }
  ASSERT_TRUE(ostrel::testing::run_task(remove_friend(*core_, bo)));

  // Closed exactly once, although several transfers with this friend were ended.
  EXPECT_EQ(connection->log, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "bye"}}));
  EXPECT_TRUE(core_->lock()->links.empty());
  Job live = copy_view_of(receiving);
  EXPECT_EQ(live.view.phase, Phase::Receiving);  // its task finishes it on the cancelled token
  EXPECT_TRUE(live.token.is_cancelled());
  EXPECT_EQ(copy_view_of(interrupted).view.phase, Phase::Cancelled);
  // A restored delivery that never started reaches the history too.
  EXPECT_EQ(copy_view_of(restored).view.phase, Phase::Cancelled);
  EXPECT_FALSE(copy_view_of(other).token.is_cancelled());
  core_->store().flush();
  // The paused and the restored job. The receiving one is not finished until its task ends it, and
  // the other friend's is still active.
  EXPECT_EQ(load_history(home_.data()).size(), 2u);
}

// What a transition may change, for comparing before and after.
auto changeable(const JobView& v) {
  return std::tuple(v.shared, v.note, v.hours, v.expires, v.paused, v.speed, v.phase);
}

TEST(JobTransitionsTest, changeActiveJobsOnlyAndSayWhatToReport) {
  const Meta meta{"c2hhcmVkLWlkLWZvci10ZXN0", "see you", 24, NOW};
  // The Meta's time plus its 24 hours: 1,700,000,000 + 86,400 = 1,700,086,400.
  const std::uint64_t expiry = NOW + 24 * 3600;
  // Returns a setup step that attaches a record with this Meta. The inner function copies what it
  // uses, because it runs after this call has returned and its parameter is gone.
  auto with_record = [&](bool accepted) {
    return [=](Job& job) { job.record = Record{job.id(), EndpointId{}, std::nullopt, meta, accepted, ReceivePayload{}}; };
  };
  auto nothing = [](Job&) {};
  constexpr std::size_t CHANGE = 1, SPEED = 3;  // indexes in CoreEvent
  struct Case {
    const char* name;
    Phase from;
    std::function<void(Job&)> setup;
    std::function<JobEvent(Job&)> apply;
    std::optional<std::size_t> event;  // on the active job; none: it changes nothing
    std::function<void(const Job&)> check;
  };
  // Each row names the phase it starts from, what to prepare, the transition to apply, the event
  // expected and a check of the job afterwards. A row without an event expects the job to stay as
  // it was, and so needs no check.
  const Case cases[] = {
      // The offer's Meta with its shared id and expiry; paused no more.
      {"waiting", Phase::Queued, with_record(false), [&](Job& j) { return offer_waiting(j, meta, true); }, CHANGE,
       [&](const Job& j) {
         EXPECT_EQ(changeable(j.view), std::tuple(std::optional<std::string>(meta.id), meta.note, std::uint16_t{24},
                                                   std::optional(expiry), false, std::optional<std::uint64_t>(10),
                                                   Phase::Waiting));
       }},
      // A link older than the newest gets no shared id.
      {"waiting, old link", Phase::Queued, with_record(false), [&](Job& j) { return offer_waiting(j, meta, false); },
       CHANGE, [](const Job& j) { EXPECT_FALSE(j.view.shared); }},
      // An offer the receiver already accepted no longer lapses.
      {"waiting, accepted", Phase::Queued, with_record(true), [&](Job& j) { return offer_waiting(j, meta, true); },
       CHANGE, [](const Job& j) { EXPECT_FALSE(j.view.expires); }},
      {"sending", Phase::Waiting, nothing, [](Job& j) { return accepted_sending(j); }, CHANGE,
       [](const Job& j) {
         EXPECT_EQ(j.view.phase, Phase::Sending);
         EXPECT_FALSE(j.view.expires);
       }},
      {"receiving", Phase::Incoming, nothing,
       [&](Job& j) { return accepted_receiving(j, Record{j.id(), EndpointId{}, std::nullopt, meta, true, ReceivePayload{}}); },
       CHANGE,
       [](const Job& j) {
         EXPECT_EQ(j.view.phase, Phase::Receiving);
         EXPECT_FALSE(j.view.expires);
         ASSERT_TRUE(j.record);
         EXPECT_TRUE(j.record->accepted);
       }},
      {"interrupted", Phase::Receiving, nothing, [](Job& j) { return interrupted(j); }, CHANGE,
       [](const Job& j) {
         EXPECT_TRUE(j.view.paused);
         EXPECT_FALSE(j.view.speed);
         EXPECT_EQ(j.view.phase, Phase::Receiving);
       }},
      {"resumed", Phase::Receiving, [](Job& j) { j.view.paused = true; }, [](Job& j) { return resumed(j); }, CHANGE,
       [](const Job& j) { EXPECT_FALSE(j.view.paused); }},
      // The edited Meta's hours, note and expiry; the shared id is the job's own still.
      {"edited", Phase::Waiting, with_record(false), [](Job& j) { return offer_edited(j); }, CHANGE,
       [&](const Job& j) {
         EXPECT_EQ(j.view.note, meta.note);
         EXPECT_EQ(j.view.hours, 24);
         EXPECT_EQ(j.view.expires, expiry);
         EXPECT_EQ(j.view.shared, "own");
       }},
      {"edited, no record", Phase::Waiting, nothing, [](Job& j) { return offer_edited(j); }, std::nullopt, nullptr},
      {"speed", Phase::Receiving, nothing, [](Job& j) { return receive_speed(j, 5000); }, SPEED,
       [](const Job& j) { EXPECT_EQ(j.view.speed, 5000u); }},
      // Once saving, a late tick leaves no speed behind.
      {"speed, saving", Phase::Saving, nothing, [](Job& j) { return receive_speed(j, 5000); }, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every transition is tried again on a finished job. A task may call one late, after a cancel
    // has ended the job, and it must then neither change the job nor report anything.
    for (Phase from : {c.from, Phase::Done, Phase::Cancelled}) {
      Job job = new_job(EndpointId{}, "Bo", files_manifest(1));
      job.view.phase = from;
      // Starting values that differ from what the transitions set, so that a member cleared,
      // replaced or left alone can be told apart.
      job.view.shared = "own";
      job.view.expires = NOW + 60;
      job.view.speed = 10;
      c.setup(job);
      // Taken after the setup, so that its changes are not counted as the transition's.
      const JobView before = job.view;
      const JobEvent event = c.apply(job);
      if (from != c.from || !c.event) {
        EXPECT_FALSE(event) << phase_name(from);
        EXPECT_EQ(changeable(job.view), changeable(before)) << phase_name(from);
        continue;
      }
      ASSERT_TRUE(event);
      EXPECT_EQ(event->index(), *c.event);
      c.check(job);
    }
  }
}

TEST(JobTransitionsTest, aDiscardedJobLeavesTheTableWithoutBecomingHistory) {
  CoreState state;
  for (int i = 0; i < 2; ++i) state.jobs.push_back(new_job(EndpointId{}, "Bo", files_manifest(1)));
  // Copied first, since discarding a job shifts the ones after it.
  const std::string gone = state.jobs[0].id();
  const std::string kept = state.jobs[1].id();
  EXPECT_FALSE(discard_job(state, "unknown"));
  const JobEvent event = discard_job(state, gone);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<event::Change>(*event));
  ASSERT_EQ(state.jobs.size(), 1u);
  EXPECT_EQ(state.jobs[0].id(), kept);
  // No history write was asked for, which is what sets discarding apart from finishing.
  EXPECT_EQ(state.history_writes, 0u);
}

TEST(JobTransitionsTest, eventsGoOutOnceTheLockIsReleased) {
  // A sink that reads the job table when it hears of a change, as the pages do: it must find the
  // lock free and the change made.
  ostrel::testing::Sandbox dir;
  // Declared before the sink, which refers to it and is itself needed to build the Core. The same
  // holds for the id, which is filled in before the first event.
  std::shared_ptr<Core> core;
  std::vector<Phase> seen;
  std::string id;
  auto sink = [&](CoreEvent event) {
    if (!std::holds_alternative<event::Change>(event)) return;
    auto state = core->lock();
    seen.push_back(find_job(*state, id)->phase());
  };
  core = std::make_shared<Core>(dir.path(), crypto::generate_key_pair(), std::nullopt, sink, CoreState{}, nullptr,
                                nullptr);
  Job job = new_job(EndpointId{}, "Bo", files_manifest(1));
  id = job.id();
  core->lock()->jobs.push_back(std::move(job));

  set_job_sending(*core, id);
  {
    auto state = core->lock();
    // The event is queued on the held lock, and the end of this block releases the lock and sends
    // it. That is why the list has only the first change here and both after the block.
    state.emit_after(accepted_receiving(*find_job(*state, id), Record{}));
    EXPECT_EQ(seen.size(), 1u) << "nothing goes out while the lock is held";
  }
  EXPECT_EQ(seen, (std::vector<Phase>{Phase::Sending, Phase::Receiving}));
}

TEST(JobTransitionsTest, endingJobsAndHistoryEditsReportOnceTheLockIsReleased) {
  // The same sink for every event: ending a job and the history edits queue theirs on the hold
  // too, the notice of a failed history write after the Change.
  ostrel::testing::Sandbox dir;
  std::shared_ptr<Core> core;
  std::vector<std::string> heard;
  auto sink = [&](CoreEvent event) {
    auto state = core->lock();
    // Counts the finished jobs at the moment the event arrives, so the text heard shows both the
    // order of events and that the table had already changed.
    const auto finished = std::count_if(state->jobs.begin(), state->jobs.end(), [](const Job& j) { return !j.active(); });
    heard.push_back(std::holds_alternative<event::Change>(event) ? "change " + std::to_string(finished) : "other");
  };
  core = std::make_shared<Core>(dir.path(), crypto::generate_key_pair(), std::nullopt, sink, CoreState{}, nullptr,
                                nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    Job job = new_job(EndpointId{}, "Bo", files_manifest(1));
    job.deliver = i == 1;  // a restored delivery: a cancel finishes it at once
    ids.push_back(job.id());
    core->lock()->jobs.push_back(std::move(job));
  }

  {
    auto state = core->lock();
    // The form of finish_job for a caller that already holds the lock; its event waits for the end
    // of the block like that of a transition.
    finish_job(*core, state, ids[0], Outcome::done());
    EXPECT_TRUE(heard.empty()) << "nothing goes out while the lock is held";
  }
  cancel_job(*core, ids[1]);
  core->store().flush();
  // The first job done makes one finished, the cancelled delivery makes two. With the writes
  // succeeding, no other event is heard.
  EXPECT_EQ(heard, (std::vector<std::string>{"change 1", "change 2"}));

  heard.clear();
  std::filesystem::remove(dir.path() / HISTORY_FILE);
  // Makes the next write fail, so that the change to three finished jobs is followed by the
  // notice.
  std::filesystem::create_directories(dir.path() / HISTORY_FILE / "blocker");
  finish_job(*core, ids[2], Outcome::cancelled());
  core->store().flush();
  EXPECT_EQ(heard, (std::vector<std::string>{"change 3", "other"}));

  heard.clear();
  // The file's place must be free again, or the two edits below would be refused and report
  // nothing.
  std::filesystem::remove_all(dir.path() / HISTORY_FILE);
  ASSERT_TRUE(ostrel::testing::run_task(remove_history_entry(*core, ids[0])));
  ASSERT_TRUE(ostrel::testing::run_task(clear_history(*core)));
  // Removing one of the three finished jobs leaves two, and clearing leaves none. Each edit
  // reports a single change, heard after the table was updated.
  EXPECT_EQ(heard, (std::vector<std::string>{"change 2", "change 0"}));
}

}  // namespace
}  // namespace ostrel::model
