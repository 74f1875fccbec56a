// The act runner's entry rules for every action, and the actions on transfers and sends: the
// model actions, picking files, the hand-over of a drop and choosing the download folder.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "app/act.hpp"
#include "app/windows.hpp"
#include "crypto/ed25519.hpp"
#include "model/jobs.hpp"
#include "runtime/clock.hpp"
#include "support/fake_app.hpp"
#include "support/sandbox.hpp"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

model::EndpointId friend_id(std::uint8_t seed) {
  return model::EndpointId{crypto::key_pair_from_seed(Bytes(32, seed))->public_key};
}

// Answers each chooser with the next scripted answer (a cancel when none is left) and keeps
// every request it was shown.
class ScriptedDialogs final : public Dialogs {
 public:
  std::vector<desktop::ChooserRequest> shown;
  std::deque<Result<desktop::Chosen>> answers;

  runtime::Task<Result<desktop::Chosen>> choose(desktop::ChooserRequest request) override {
    shown.push_back(std::move(request));
    if (answers.empty()) co_return desktop::Chosen{};
    auto answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
};

// A loaded Core with the friend Ana, two files to send, and the services the runner takes.
class ActTransfersTest : public ::testing::Test {
 protected:
  ActTransfersTest() {
    std::filesystem::create_directories(sandbox / "Downloads");
    std::filesystem::create_directories(sandbox / "Elsewhere");
    core = *model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
    core->lock()->profile.contacts[friend_id(1)] = model::Contact{"Ana", model::ContactStatus::Friend, std::nullopt};
    std::ofstream(a) << "a";
    std::ofstream(b) << "bb";
    drop->clock = &clock;
  }

  ActCall call_from(std::string window) {
    ActCall call;
    call.window = std::move(window);
    call.core = core;
    call.transfers = {dialogs, drop, app};
    return call;
  }

  // Runs the action to its end, running what it posts to the main thread as the main loop would
  // (or dropping it unrun, as a loop that has gone away does).
  ActResult act(std::string window, Action action) {
    auto running = runtime::spawn(rt.executor(), run_action(call_from(std::move(window)), std::move(action)));
    const auto limit = std::chrono::steady_clock::now() + 30s;  // only stops a broken test
    while (!running.is_finished() && std::chrono::steady_clock::now() < limit) {
      rt.run_until_idle();
      if (main_loop_gone) {
        app->drop_posted();
      } else {
        app->run_posted();
      }
      std::this_thread::yield();
    }
    return rt.block_on(running.join());
  }

  std::size_t jobs() { return core->lock()->jobs.size(); }
  // The sources and the note of the outgoing transfer `id`.
  std::pair<std::vector<std::filesystem::path>, std::string> sent(const std::string& id) {
    auto state = core->lock();
    const model::Job* job = model::find_job(*state, id);
    if (job == nullptr || !job->record) return {};
    std::vector<std::filesystem::path> paths;
    for (const auto& source : std::get<model::SendPayload>(job->record->payload).prepared.sources) {
      paths.push_back(source.path);
    }
    return {paths, job->record->meta.note};
  }

  testing::Sandbox sandbox;
  const std::filesystem::path a = sandbox / "a.txt";
  const std::filesystem::path b = sandbox / "b.txt";
  const std::string ana = friend_id(1).to_text();
  runtime::Runtime rt = runtime::Runtime::single_threaded();
  runtime::ManualClock clock;
  std::shared_ptr<model::Core> core;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<NativeDrop> drop = std::make_shared<NativeDrop>();
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  bool main_loop_gone = false;
};

std::string message_of(const ActResult& result) { return result ? "<no failure>" : result.error().message; }

TEST_F(ActTransfersTest, everyActionIsRefusedWhileClosingAndOutsideTheMainWindowBeforeItsWork) {
  const std::vector<Action> every_action = {
      Rename{"Bo"},           Paste{},
      Add{"code"},            Approve{ana},
      Remove{ana},            Float{ana},
      Dismiss{"t"},           Expiry{"t", 1},
      Note{"t", "n"},         Pick{"", ana, false},
      Drop{ana, {a}},         ChangeFolder{},
      Preview{"t", 0},        OpenImage{"t", 0},
      ShowFolder{},           Clear{},
      Answer{"t", true},      Cancel{"t"},
  };
  ASSERT_EQ(every_action.size(), std::variant_size_v<Action>);
  store_native_drop(*drop, {a});
  const std::string windows[] = {"chat-" + ana, "widget-" + ana, "widget-g-friends", "Main", ""};
  for (const Action& action : every_action) {
    for (const std::string& window : windows) {
      EXPECT_EQ(message_of(act(window, action)), OPEN_FRIENDS_LIST) << window << " " << action.index();
    }
  }
  // Closing is checked first, whichever window asks.
  core->closing.cancel();
  for (const Action& action : every_action) {
    for (const std::string& window : {std::string(MAIN_WINDOW), "chat-" + ana}) {
      EXPECT_EQ(message_of(act(window, action)), model::CLOSING_MESSAGE) << window << " " << action.index();
    }
  }
  // None of them got as far as a chooser, the remembered drop or a send.
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_EQ(app->pending(), 0u);
  EXPECT_TRUE(drop->pending);
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(ActTransfersTest, theModelActionsAnswerWhatTheirOperationAnswers) {
  auto [answer_sender, answer_receiver] = runtime::oneshot<bool>();
  model::Job offer = model::new_job(friend_id(1), "Ana", files::Manifest{{files::Entry{"a.txt", 1}}},
                                    std::move(answer_sender));
  offer.view.phase = model::Phase::Incoming;
  const std::string offer_id = offer.id();
  core->lock()->jobs.push_back(std::move(offer));

  struct Case {
    Action action;
    std::optional<std::string> failure;  // nothing: the action answers null
  };
  const Case cases[] = {
      {Answer{offer_id, true}, std::nullopt},
      {Answer{offer_id, false}, "You've already answered."},
      {Answer{"unknown", true}, "Transfer ended."},
      {Dismiss{offer_id}, "This transfer is still active."},
      {Dismiss{"unknown"}, "This entry is no longer in history."},
      {Expiry{"unknown", 24}, "This offer is no longer available."},
      {Note{"unknown", "hi"}, "This offer is no longer available."},
      {Cancel{"unknown"}, std::nullopt},  // never a failure
      {Clear{}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = act("main", c.action);
    if (c.failure) {
      EXPECT_EQ(message_of(result), *c.failure) << c.action.index();
    } else {
      ASSERT_TRUE(result) << c.action.index() << ": " << result.error().describe();
      EXPECT_EQ(*result, std::nullopt) << c.action.index();
    }
  }
  EXPECT_EQ(answer_receiver.try_recv(), true);

  ASSERT_TRUE(act("main", Cancel{offer_id}));
  auto state = core->lock();
  EXPECT_TRUE(model::find_job(*state, offer_id)->token.is_cancelled());
}

TEST_F(ActTransfersTest, aPickAsksForFilesOrAFolderAndSendsTheChoiceWithItsNote) {
  dialogs->answers.push_back(desktop::Chosen{{b, a}});
  auto files = act("main", Pick{" for you\r\n", ana, false});
  ASSERT_TRUE(files) << files.error().describe();
  ASSERT_TRUE(*files);
  EXPECT_EQ(sent(**files), std::pair(std::vector{b, a}, std::string("for you")));

  dialogs->answers.push_back(desktop::Chosen{{sandbox / "Elsewhere"}});
  auto folder = act("main", Pick{"", ana, true});
  ASSERT_TRUE(folder && *folder) << message_of(folder);

  ASSERT_EQ(dialogs->shown.size(), 2u);
  const auto& asked_files = dialogs->shown[0];
  EXPECT_EQ(asked_files.title, "Send files");
  EXPECT_EQ(asked_files.kind, desktop::ChooserKind::Files);
  EXPECT_EQ(asked_files.parent, "main");
  EXPECT_EQ(asked_files.start_folder, std::nullopt);
  const auto& asked_folder = dialogs->shown[1];
  EXPECT_EQ(asked_folder.title, "Send a folder");
  EXPECT_EQ(asked_folder.kind, desktop::ChooserKind::Folder);
  EXPECT_EQ(asked_folder.parent, "main");
  EXPECT_EQ(jobs(), 2u);
}

TEST_F(ActTransfersTest, aCancelledPickAnswersNullAndSendsNothing) {
  auto cancelled = act("main", Pick{"note", ana, false});
  ASSERT_TRUE(cancelled) << cancelled.error().describe();
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(jobs(), 0u);

  // A chooser that never answers because the application went away is a failure, not a cancel.
  dialogs->answers.push_back(fail("channel closed", ErrorKind::Closed));
  EXPECT_EQ(message_of(act("main", Pick{"", ana, true})), model::CLOSING_MESSAGE);
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(ActTransfersTest, aDropSendsTheRememberedNativePathsOnceWithinTheirLifetime) {
  const std::string again(detail::DROP_AGAIN);
  // The page's list as the page wrote it; the native one is what gets sent.
  const Paths same_written_otherwise = {sandbox / "." / "a.txt", sandbox.path().string() + "//b.txt"};
  struct Case {
    const char* what;
    Paths native;  // empty: nothing was dropped
    std::chrono::seconds wait;
    Paths page;
    bool sends;
  };
  const Case cases[] = {
      {"the same list at once", {a, b}, 0s, {a, b}, true},
      {"the same list written otherwise, 119 s on", {a, b}, 119s, same_written_otherwise, true},
      {"121 s after the drop", {a, b}, 121s, {a, b}, false},
      {"a different list", {a, b}, 0s, {b, a}, false},
      {"a shorter list", {a, b}, 0s, {a}, false},
      {"nothing dropped", {}, 0s, {a, b}, false},
      {"nothing dropped, nothing asked for", {}, 0s, {}, false},
  };
  for (const Case& c : cases) {
    store_native_drop(*drop, c.native);
    clock.advance(c.wait);
    auto result = act("main", Drop{ana, c.page});
    if (!c.sends) {
      EXPECT_EQ(message_of(result), again) << c.what;
      continue;
    }
    ASSERT_TRUE(result && *result) << c.what << ": " << message_of(result);
    // A drop carries no note.
    EXPECT_EQ(sent(**result), std::pair(std::vector{a, b}, std::string())) << c.what;
    // The drop is used up by the first Drop that names it.
    EXPECT_EQ(message_of(act("main", Drop{ana, c.page})), again) << c.what << ", a second time";
  }
  EXPECT_EQ(jobs(), 2u);
}

TEST_F(ActTransfersTest, aDropIsTakenOnTheMainThread) {
  store_native_drop(*drop, {a});
  auto running = runtime::spawn(rt.executor(), run_action(call_from("main"), Drop{ana, {a}}));
  rt.run_until_idle();
  // The action waits for the main thread, which still holds the remembered drop.
  EXPECT_FALSE(running.is_finished());
  EXPECT_EQ(app->pending(), 1u);
  EXPECT_TRUE(drop->pending);
  app->drop_posted();
  rt.run_until_idle();
  // A main loop that went away without running the request.
  auto result = rt.block_on(running.join());
  EXPECT_EQ(message_of(result), model::CLOSING_MESSAGE);
  EXPECT_EQ(jobs(), 0u);
}

TEST_F(ActTransfersTest, changingTheFolderStartsInTheCurrentOneAndKeepsItWhenCancelled) {
  auto cancelled = act("main", ChangeFolder{});
  ASSERT_TRUE(cancelled) << cancelled.error().describe();
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_EQ(core->lock()->profile.downloads, sandbox / "Downloads");

  dialogs->answers.push_back(desktop::Chosen{{sandbox / "Elsewhere"}});
  auto changed = act("main", ChangeFolder{});
  ASSERT_TRUE(changed) << changed.error().describe();
  EXPECT_EQ(*changed, std::nullopt);
  EXPECT_EQ(core->lock()->profile.downloads, sandbox / "Elsewhere");

  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[0].title, "Save incoming files in");
  EXPECT_EQ(dialogs->shown[0].kind, desktop::ChooserKind::Folder);
  EXPECT_EQ(dialogs->shown[0].parent, "main");
  EXPECT_EQ(dialogs->shown[0].start_folder, sandbox / "Downloads");
  EXPECT_EQ(dialogs->shown[1].start_folder, sandbox / "Downloads");
}

}  // namespace
}  // namespace ostrel::app
