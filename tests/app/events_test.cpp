#include "app/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/sandbox.hpp"

namespace ostrel::app {
namespace {

// The conversation store as far as the sink asks it: whether message sounds are on.
class FakeConversations final : public model::Conversations {
 public:
  Status drop_friend(const model::EndpointId&) override { return {}; }
  Result<model::Group> find_group(model::Core&, std::string_view) override {
    return fail(std::string(model::GROUP_NOT_FOUND));
  }
  Status record_batch(model::Core&, std::string, std::vector<std::string>) override { return {}; }
  std::vector<model::Batch> batches() override { return {}; }
  bool message_sound_on() override { return sound_on.load(); }
  std::atomic<bool> sound_on{true};
};

// Counts the sounds started. A sound "plays" until the test ends it, as a real one would for
// its length.
struct FakeSound {
  SoundPlayer player() {
    return [this](std::atomic<bool>&) { ++started; };
  }
  std::atomic<int> started{0};
};

const std::string PEER(64, 'a');
const std::string CHAT = "chat-" + PEER;

class EventSinkTest : public ::testing::Test {
 protected:
  EventSinkTest() {
    sound_playing = false;
    model::Loaders loaders;
    loaders.load_conversations = [this](const std::filesystem::path&, const crypto::KeyPair&) {
      return Result<std::shared_ptr<model::Conversations>>(social);
    };
    auto loaded = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {}, loaders);
    EXPECT_TRUE(loaded) << loaded.error().describe();
    core = *loaded;
    app->state().manage(core);
  }
  ~EventSinkTest() override {
    runtime.run_until_idle();
    app->drop_posted();
    sound_playing = false;
  }

  SinkServices services() { return SinkServices{app, tracker, runtime.executor(), sound.player()}; }
  void raise(model::CoreEvent event) { sink(std::move(event)); }
  // Runs the runtime's ready tasks, waits for the sound jobs they started, then runs the posted
  // window work; gives what the windows saw.
  std::vector<std::string> settle() {
    runtime.run_until_idle();
    // The pool has one thread, so a job queued now runs after every job queued before it.
    auto after_queued_jobs = [] {};
    EXPECT_TRUE(runtime.block_on(runtime::spawn_blocking(after_queued_jobs)));
    return app->take_calls();
  }

  testing::Sandbox sandbox;
  std::shared_ptr<FakeConversations> social = std::make_shared<FakeConversations>();
  std::shared_ptr<model::Core> core;
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  std::shared_ptr<runtime::TaskTracker> tracker = std::make_shared<runtime::TaskTracker>();
  runtime::Runtime runtime = runtime::Runtime::single_threaded(1);
  FakeSound sound;
  model::EventSink sink = make_event_sink(services());
};

TEST_F(EventSinkTest, eachStateEventBecomesItsPageEventToAllWindows) {
  struct Case {
    model::CoreEvent event;
    const char* sent;
  };
  const Case cases[] = {
      // "change" carries nothing: pages reload what they show.
      {model::event::Change{}, "emit all change null"},
      {model::event::Progress{"t1", 262144}, R"(emit all progress ["t1",262144])"},
      {model::event::Speed{"t1", 18446744073709551615u}, R"(emit all speed ["t1",18446744073709551615])"},
      {model::event::Notice{"Couldn't save the transfer history."}, R"(emit all notice "Couldn't save the transfer history.")"},
  };
  for (const Case& c : cases) {
    raise(c.event);
    EXPECT_EQ(settle(), std::vector<std::string>{c.sent}) << c.sent;
  }
  EXPECT_FALSE(page_event_of(model::event::Message{PEER}));
  EXPECT_FALSE(page_event_of(model::event::Attention{"t", "b"}));
  EXPECT_FALSE(page_event_of(model::event::Notify{"id", "t", "b", {}}));
}

TEST_F(EventSinkTest, aMessageFlashesTheWindowTheUserIsNotLookingAt) {
  struct Case {
    const char* what;
    std::map<std::string, bool, std::less<>> windows;  // label: focused
    bool focus_query_fails;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"conversation open and focused", {{"main", false}, {CHAT, true}}, false, {}},
      {"conversation open, not focused", {{"main", false}, {CHAT, false}}, false, {"attention " + CHAT}},
      {"conversation open, focus unknown", {{"main", false}, {CHAT, true}}, true, {"attention " + CHAT}},
      // The main window is asked even when focused: the desktop ignores the request then.
      {"no conversation window", {{"main", true}, {"chat-" + std::string(64, 'b'), false}}, false, {"attention main"}},
      {"no window at all", {}, false, {}},
  };
  for (const Case& c : cases) {
    app->windows = c.windows;
    app->focus_query_fails = c.focus_query_fails;
    const int before = sound.started;
    raise(model::event::Message{PEER});
    EXPECT_EQ(settle(), c.calls) << c.what;
    EXPECT_EQ(sound.started, before + 1) << c.what;  // the sound plays in every case
    sound_playing = false;  // that sound has ended
  }
}

TEST_F(EventSinkTest, mutedMessagesStillFlashButPlayNothing) {
  social->sound_on = false;
  app->windows = {{"main", false}, {CHAT, false}};
  raise(model::event::Message{PEER});
  EXPECT_EQ(settle(), std::vector<std::string>{"attention " + CHAT});
  EXPECT_FALSE(sound_playing);
  EXPECT_EQ(sound.started, 0);
}

TEST_F(EventSinkTest, messagesWithinTheSoundsLengthPlayItOnce) {
  app->windows = {{"main", false}};
  raise(model::event::Message{PEER});
  raise(model::event::Message{PEER});  // before the first sound's job has even run
  settle();
  EXPECT_EQ(sound.started, 1);
  raise(model::event::Message{PEER});  // while it plays
  settle();
  EXPECT_EQ(sound.started, 1);
  EXPECT_TRUE(sound_playing);

  sound_playing = false;  // it ended
  raise(model::event::Message{PEER});
  settle();
  EXPECT_EQ(sound.started, 2);
}

TEST_F(EventSinkTest, aSoundThatFailsToStartDoesNotSilenceLaterOnes) {
  // The player throws before it could clear the flag.
  sink = make_event_sink(SinkServices{app, tracker, runtime.executor(),
                                      [](std::atomic<bool>&) { throw std::runtime_error("no sound device"); }});
  raise(model::event::Message{PEER});
  EXPECT_TRUE(sound_playing);
  settle();
  EXPECT_FALSE(sound_playing);

  // No runtime to start the sound on at all.
  sink = make_event_sink(SinkServices{app, tracker, runtime::Executor(), sound.player()});
  raise(model::event::Message{PEER});
  EXPECT_FALSE(sound_playing);
  EXPECT_EQ(sound.started, 0);
}

TEST_F(EventSinkTest, aNotifyKeepsTheTrackerBusyUntilItsToastTaskEnds) {
  app->windows = {{"main", false}};
  auto [answer, receiver] = runtime::oneshot<bool>();
  model::Job job = model::new_job(model::EndpointId{}, "Ann", files::Manifest{}, std::move(answer));
  job.view.id = "offer";
  core->lock()->jobs.push_back(std::move(job));

  raise(model::event::Notify{"offer", "Ann wants to send you a file", "a.txt", runtime::CancellationToken()});
  EXPECT_EQ(tracker->running(), 1u);
  EXPECT_EQ(settle(), std::vector<std::string>{"draw attention main Ann wants to send you a file \u00B7 a.txt"});
  EXPECT_EQ(tracker->running(), 0u);
}

TEST_F(EventSinkTest, windowWorkIsPostedOncePerEventInTheOrderRaised) {
  app->windows = {{"main", false}};
  raise(model::event::Progress{"t1", 1});
  raise(model::event::Change{});
  raise(model::event::Message{PEER});
  raise(model::event::Attention{"Bo wants to be your friend", ""});
  raise(model::event::Notice{"n"});
  EXPECT_EQ(app->pending(), 5u);
  EXPECT_EQ(settle(), (std::vector<std::string>{R"(emit all progress ["t1",1])", "emit all change null",
                                                "attention main", "draw attention main Bo wants to be your friend \u00B7 ",
                                                R"(emit all notice "n")"}));
}

TEST_F(EventSinkTest, eventsOfEachThreadKeepTheirOrderWhileThreadsRaiseAtOnce) {
  constexpr int THREADS = 4, EACH = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < EACH; ++i) raise(model::event::Progress{std::to_string(t), static_cast<std::uint64_t>(i)});
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int> next(THREADS, 0);
  for (const std::string& call : settle()) {
    auto payload = json::Json::parse(call.substr(call.find('[')));
    const int t = std::stoi(payload[0].get<std::string>());
    EXPECT_EQ(payload[1].get<int>(), next[t]++) << call;
  }
  EXPECT_EQ(next, std::vector<int>(THREADS, EACH));
}

// A throw where native data is handed to a page (a notice with text that is not UTF-8 could not
// be serialised) used to escape the main loop's callback and end the process.
TEST_F(EventSinkTest, aThrowWhileSendingLosesOnlyThatEvent) {
  app->emit_throws = true;
  raise(model::event::Notice{"bad \xff path"});
  EXPECT_NO_THROW(settle());
  app->emit_throws = false;
  raise(model::event::Change{});
  EXPECT_EQ(settle(), std::vector<std::string>{"emit all change null"});
}

}  // namespace
}  // namespace ostrel::app
