#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs.hpp"
#include "app/native_drop.hpp"
#include "app/stand_ins.hpp"
#include "app/state.hpp"
#include "crypto/ed25519.hpp"
#include "desktop/managed.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "model/snapshot.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/recording_launcher.hpp"
#include "support/sandbox.hpp"

namespace ostrel::app {
namespace {

// The key follows from the seed, so a test can build the same id again instead of keeping it.
model::EndpointId friend_id(std::uint8_t seed) {
  return model::EndpointId{crypto::key_pair_from_seed(Bytes(32, seed))->public_key};
}

// A clipboard that holds nothing.
class EmptyClipboard final : public sharing::ClipboardSource {
 public:
  // Every format reads as absent, which is what leads clipboard_preview to its "Copy text, a
  // picture or a file first." sentence.
  runtime::Task<std::optional<Bytes>> read(sharing::ClipboardFormat) override { co_return std::nullopt; }
};

// Choosers the user always cancels.
class NoDialogs final : public Dialogs {
 public:
  // A Chosen without paths stands for a cancel, not for a failure.
  runtime::Task<Result<desktop::Chosen>> choose(desktop::ChooserRequest) override { co_return desktop::Chosen{}; }
};

// A loaded Core managed as the shell manages it, a single-threaded runtime for the task
// commands, and every answer the router gave.
class CommandsTest : public ::testing::Test {
 protected:
  // Services are managed through the pointer type the commands look up. The launcher, application
  // handle and dialogs are therefore given as their interfaces; left to deduction, they would be
  // managed under the type of the test double.
  CommandsTest() {
    std::filesystem::create_directories(sandbox / "Downloads");
    core = *model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
    state.manage(core);
    // Tasks go to the fixture's own runtime, so they make progress only while a test runs it.
    state.manage(std::make_shared<TaskExecutor>(runtime.executor()));
    state.manage(std::make_shared<Drafts>());
    state.manage(std::make_shared<Clipboard>([] { return nullptr; }, std::make_shared<EmptyClipboard>()));
    state.manage(std::shared_ptr<gallery::Launcher>(std::make_shared<testing::RecordingLauncher>()));
    state.manage(std::make_shared<NativeDrop>());
    state.manage<desktop::AppHandle>(std::make_shared<testing::FakeApp>());
    state.manage<Dialogs>(std::make_shared<NoDialogs>());
  }

  // Routes the call, runs whatever task it started, and gives the answers it got.
  std::vector<desktop::PageAnswer> call(std::string label, std::string command, json::Json args = json::Json::object()) {
    // Shared with the responder, which is copied by value. A task that still holds the responder
    // after this function has returned then writes to a live vector.
    auto answers = std::make_shared<std::vector<desktop::PageAnswer>>();
    desktop::PageResponder respond = [answers](desktop::PageAnswer answer) { answers->push_back(std::move(answer)); };
    desktop::PageCall page{std::move(label), std::move(command), std::move(args)};
    // The host is built for each call from the managed pointer, so a test can change which state
    // the next call sees.
    const CommandHost host{*managed, [] { return std::shared_ptr<invite::UrlOpener>(); }};
    routed = route_call(host, page, respond);
    // A command that runs as a task has answered nothing until the runtime has run it; without
    // this step its answer would be missing from the result.
    runtime.run_until_idle();
    return *answers;
  }
  // The one answer of a call that must fail.
  std::string rejection(std::string label, std::string command, json::Json args = json::Json::object()) {
    auto answers = call(std::move(label), std::move(command), std::move(args));
    EXPECT_EQ(answers.size(), 1u);
    // EXPECT doesn't stop the function, so the count is checked again before the first answer is
    // touched. A successful answer gives "<no rejection>", which equals no expected sentence.
    if (answers.size() != 1 || answers[0]) return "<no rejection>";
    return answers[0].error();
  }
  json::Json value(std::string label, std::string command, json::Json args = json::Json::object()) {
    auto answers = call(std::move(label), std::move(command), std::move(args));
    EXPECT_EQ(answers.size(), 1u);
    // The text becomes a JSON string, so a rejected call still gives the caller something to
    // compare, and the comparison fails.
    if (answers.size() != 1 || !answers[0]) return "<no value>";
    return *answers[0];
  }

  void add_friend(const model::EndpointId& id, std::string name) {
    // Assigning through the id replaces an existing contact with the same id.
    core->lock()->profile.contacts[id] = model::Contact{std::move(name), model::ContactStatus::Friend, std::nullopt};
  }
  // An incoming offer from `peer`, waiting for the answer; a folder offer carries its entries.
  std::string add_offer(const model::EndpointId& peer, bool folder) {
    auto [sender, receiver] = runtime::oneshot<bool>();
    // The receiving end is kept in the fixture. Dropped at the end of this function, it would
    // leave the offer's sender with nobody to answer to.
    receivers.push_back(std::move(receiver));
    // A folder's entry has no size, while a file's has 3 bytes.
    files::Manifest manifest{{files::Entry{folder ? "Photos" : "a.txt", folder ? std::nullopt : std::optional<std::uint64_t>(3)}}};
    model::Job job = model::new_job(peer, "Ana", manifest, std::move(sender));
    job.view.phase = model::Phase::Incoming;
    // The manifest names only the folder itself; its contents are listed here, and offer_entries
    // answers from this list. A file offer gets no list.
    if (folder) job.entries = std::vector<files::Entry>{{"Photos", std::nullopt}, {"Photos/a.jpg", 3}};
    // Read before the job is moved into the table.
    std::string id = job.id();
    core->lock()->jobs.push_back(std::move(job));
    return id;
  }

  testing::Sandbox sandbox;
  // Declared before the managed state, so it is destroyed after it and outlives the executor
  // handed out there.
  runtime::Runtime runtime = runtime::Runtime::single_threaded();
  desktop::ManagedState state;
  desktop::ManagedState* managed = &state;  // what the calls see
  std::shared_ptr<model::Core> core;
  std::vector<runtime::OneshotReceiver<bool>> receivers;
  // What route_call returned for the latest call: whether it knew the command's name.
  bool routed = false;
};

TEST_F(CommandsTest, namesMatchByteForByteAndEveryCommandAnswersOnce) {
  // Differences in case, an added space or newline, and the empty name all count as unknown. Such
  // a call gets no answer at all, so whoever called route_call has to deal with it.
  for (std::string_view name : {"Snapshot", "snapshot ", " snapshot", "", "act\n", "SNAPSHOT"}) {
    auto answers = call("main", std::string(name));
    EXPECT_FALSE(routed) << name;
    EXPECT_TRUE(answers.empty()) << name;
  }
  // Every command, called from a window none of them would serve with arguments none accepts,
  // is routed and answered exactly once, whether it runs on the main thread or as a task.
  for (std::string_view name : COMMAND_NAMES) {
    // Exactly one answer matters in both directions: with none the page would wait on, and a
    // second would come after the call was settled.
    auto answers = call("nowhere", std::string(name));
    EXPECT_TRUE(routed) << name;
    EXPECT_EQ(answers.size(), 1u) << name;
  }
}

// The table's argument errors: each names the argument and the command, and comes before the
// window check (a "chat-x" caller would otherwise get the body's own sentence).
TEST_F(CommandsTest, aMissingOrMistypedArgumentRejectsBeforeTheBodyRuns) {
  struct Case {
    std::string command;
    json::Json args;
    std::string message;
  };
  // The rows cover absent, mistyped and out-of-range values. In the chat_action row "action" is
  // fine, so the failure is the -1, which no unsigned index can hold. In the last row "id" is
  // present, so the message moves on to "editable".
  const Case cases[] = {
      {"offer_entries", json::Json::object(), "The command \"offer_entries\" needs the argument \"id\"."},
      {"offer_entries", {{"id", 5}},
       "The argument \"id\" of the command \"offer_entries\" is invalid: expected a string, found number."},
      {"offer_entries", {{"id", nullptr}},
       "The argument \"id\" of the command \"offer_entries\" is invalid: expected a string, found null."},
      {"copy_invite", {{"emoji", "yes"}},
       "The argument \"emoji\" of the command \"copy_invite\" is invalid: expected true or false, found string."},
      {"copy_invite", {{"emoji", true}, {"delivery", 1}},
       "The argument \"delivery\" of the command \"copy_invite\" is invalid: expected a string, found number."},
      {"chat_action", {{"action", "open"}, {"index", -1}},
       "The argument \"index\" of the command \"chat_action\" is invalid: out of range for an unsigned 64-bit integer."},
      {"act", {{"action", json::Json::array()}},
       "The argument \"action\" of the command \"act\" is invalid: expected internally tagged enum Action, found "
       "array."},
      // In the table's order: "id" is taken before "editable".
      {"share_folder", json::Json::object(), "The command \"share_folder\" needs the argument \"id\"."},
      {"share_folder", {{"id", "g-x"}}, "The command \"share_folder\" needs the argument \"editable\"."},
  };
  for (const Case& c : cases) {
    // The arguments are added to the failure text because several rows share a command.
    EXPECT_EQ(rejection("chat-x", c.command, c.args), c.message) << c.command << " " << c.args.dump();
  }
  // Optional arguments may be absent or null; then the body runs and checks its window.
  EXPECT_EQ(rejection("main", "chat_action", {{"action", "read"}, {"value", nullptr}, {"index", nullptr}}),
            "Open a conversation.");
}

TEST_F(CommandsTest, stateThatIsNotManagedRejectsNamingItAndTheCommand) {
  // Starts with nothing managed and adds the Core midway. The message for check_update then names
  // the async runtime, and copy_invite names the Clipboard although the runtime is absent as well.
  desktop::ManagedState empty;
  // Points at a local of this test. The next test gets a fresh fixture, so the pointer needn't be
  // put back.
  managed = &empty;
  EXPECT_EQ(rejection("main", "snapshot"), "The command \"snapshot\" needs Core, which is not ready yet.");
  empty.manage(core);
  EXPECT_EQ(rejection("main", "check_update"),
            "The command \"check_update\" needs the async runtime, which is not ready yet.");
  EXPECT_EQ(rejection("main", "copy_invite", {{"emoji", false}}),
            "The command \"copy_invite\" needs Clipboard, which is not ready yet.");
}

TEST_F(CommandsTest, snapshotIsTheMainWindowsSnapshotAsItsWriterWritesIt) {
  add_friend(friend_id(1), "Bo");
  add_offer(friend_id(1), true);
  const json::Json answer = value("main", "snapshot");
  // Compared as text, so that the order of the members counts too and not only their values.
  EXPECT_EQ(*json::dump_compact(answer), *model::snapshot_json(model::build_snapshot(*core)));
  // Guards against two snapshots that agree only because both are empty.
  EXPECT_EQ(answer["contacts"][0]["name"], "Bo");

  // The label has to be exactly "main"; another case or a trailing space is another window.
  for (std::string_view window : {"chat-x", "widget-x", "Main", "main "}) {
    EXPECT_EQ(rejection(std::string(window), "snapshot"), "Open the friends list.") << window;
  }
}

// A text that is not UTF-8 cannot be written as JSON: the call is rejected instead of ending the
// process in the writer.
TEST_F(CommandsTest, aSnapshotThatCannotBeWrittenRejectsTheCall) {
  // The byte 0xFF occurs nowhere in valid UTF-8. The space after it also ends the hex escape,
  // which would otherwise take in any hex digits that followed.
  core->lock()->profile.name = "bad \xff name";
  EXPECT_EQ(rejection("main", "snapshot"), "The answer holds a text that is not valid UTF-8.");
}

TEST_F(CommandsTest, offerEntriesListOnlyAWaitingFolderOffer) {
  add_friend(friend_id(1), "Bo");
  const std::string folder = add_offer(friend_id(1), true);
  const std::string file = add_offer(friend_id(1), false);
  const std::string answered = add_offer(friend_id(1), true);
  // Removes the sender of the newest offer but leaves its phase at Incoming. An offer thus counts
  // as waiting only while it can still be answered, whatever its phase says.
  core->lock()->jobs.back().answer.reset();

  EXPECT_EQ(value("main", "offer_entries", {{"id", folder}}),
            json::Json::parse(R"([{"path":"Photos","bytes":null},{"path":"Photos/a.jpg","bytes":3}])"));
  // A file offer, an answered offer and an unknown id get the same sentence, so the page needs no
  // separate case for each.
  for (const std::string& id : {file, answered, std::string("unknown")}) {
    EXPECT_EQ(rejection("main", "offer_entries", {{"id", id}}), "This folder offer is no longer available.") << id;
  }
  // The id is that of a valid offer, so only the calling window can be the reason.
  EXPECT_EQ(rejection("chat-x", "offer_entries", {{"id", folder}}), "Open the friends list.");
}

TEST_F(CommandsTest, eachBodyChecksItsWindowFirst) {
  const std::string ana = friend_id(1).to_text();
  const std::string bo = friend_id(2).to_text();
  add_friend(friend_id(1), "Ana");
  add_friend(friend_id(2), "Bo");
  // Getting this sentence proves that the window check let the call through, so for unbuilt
  // commands it marks the allowed windows.
  const std::string not_built(NOT_BUILT);
  struct Case {
    std::string window;
    std::string command;
    json::Json args;
    std::string message;
  };
  // Rows for one command differ in the window, to show where its limits lie. For clipboard_preview
  // about Ana, Bo's chat is told to choose a friend, Ana's floating window to open a conversation,
  // and Ana's own chat gets as far as the empty clipboard.
  const Case cases[] = {
      {"widget-" + bo, "open_chat", {{"id", ana}}, "Choose a friend."},
      {"chat-" + ana, "open_chat", {{"id", ana}}, "Choose a friend."},
      {"widget-" + ana, "open_chat", {{"id", ana}}, not_built},
      {"main", "open_chat", {{"id", ana}}, not_built},
      {"main", "conversation", {}, "Open a conversation."},
      {"chat-" + ana, "conversation", {}, not_built},
      {"chat-" + ana, "widget_open", {}, "Open a floating window."},
      {"widget-" + ana, "widget_open", {}, not_built},
      {"chat-" + ana, "shared_folders", {}, "Open Ostrel to manage folders."},
      {"chat-" + ana, "shared_action", {{"action", {{"type", "open"}, {"id", "f"}}}}, "Open Ostrel to manage folders."},
      {"chat-" + ana, "check_update", {}, "Open the friends list."},
      {"main", "check_update", {}, "Couldn\u2019t reach Ostrel. Try again later."},
      {"chat-" + ana, "act", {{"action", {{"type", "clear"}}}}, "Open the friends list."},
      {"main", "act", {{"action", {{"type", "answer"}, {"id", "x"}, {"accept", true}}}}, "Transfer ended."},
      {"chat-" + bo, "clipboard_preview", {{"peer", ana}}, "Choose a friend."},
      {"widget-" + ana, "clipboard_preview", {{"peer", ana}}, "Open a conversation."},
      {"chat-" + ana, "clipboard_preview", {{"peer", ana}}, "Copy text, a picture or a file first."},
      {"main", "clipboard_decide", {{"peer", ana}, {"token", "t"}, {"send", true}}, "Paste again to preview."},
  };
  for (const Case& c : cases) {
    // The rows written with {} hold a null value, while the router is to get an object, so null is
    // turned into an empty one.
    json::Json args = c.args.is_null() ? json::Json::object() : c.args;
    EXPECT_EQ(rejection(c.window, c.command, args), c.message) << c.window << " " << c.command;
  }
}

TEST_F(CommandsTest, whileClosingEveryActFailsWithTheClosingSentenceFirst) {
  core->closing.cancel();
  // Both windows get the closing sentence. Without the cancel, a chat window would be told to open
  // the friends list, so closing is checked before the window.
  for (std::string_view window : {"main", "chat-x"}) {
    EXPECT_EQ(rejection(std::string(window), "act", {{"action", {{"type", "clear"}}}}), "Ostrel is closing.");
  }
}

TEST_F(CommandsTest, theStandInsAnswerWhatThePagesNeedToDraw) {
  add_friend(friend_id(1), "Ana");
  add_friend(friend_id(2), "Bo");
  // Records a batch first, so that "batches" is checked with content and not just as an empty
  // list.
  ASSERT_TRUE(core->social->record_batch(*core, "Trip", {"j1", "j2"}));
  std::vector<std::string> members{friend_id(1).to_text(), friend_id(2).to_text()};
  // The expected members are in text order. The ids come from keys, whose order has nothing to do
  // with that of the seeds.
  std::sort(members.begin(), members.end());
  json::Json expected = {
      {"groups", json::Json::array({{{"id", "g-friends"}, {"name", "Friends"}, {"members", members}, {"collapsed", false}}})},
      {"muted", false},
      {"unread", json::Json::object()},
      {"reactions", json::Json::object()},
      {"batches", json::Json::array({{{"name", "Trip"}, {"ids", {"j1", "j2"}}}})},
  };
  // Both sides are written out compactly and compared as text.
  EXPECT_EQ(*json::dump_compact(value("main", "social_state")), *json::dump_compact(expected));
  EXPECT_EQ(rejection("chat-x", "social_state"), "Open the friends list.");
  EXPECT_EQ(value("main", "shared_folders"), json::Json::array());
}

TEST_F(CommandsTest, aFloatingWindowShowsItsTargetAndTheTransferThatMattersMost) {
  const model::EndpointId ana = friend_id(1);
  add_friend(ana, "Ana");
  // The window's label is "widget-" followed by the id of its target. A friend without transfers
  // still gets an answer, with a null task.
  const json::Json idle = value("widget-" + ana.to_text(), "widget_status");
  EXPECT_EQ(*json::dump_compact(idle), R"({"id":")" + ana.to_text() + R"(","name":"Ana","online":false,"task":null})");

  // Table order: a finished job, a sending one, then a waiting offer. The offer wins.
  files::Manifest manifest{{files::Entry{"a.txt", 3}}};
  model::Job done = model::new_job(ana, "Ana", manifest);
  done.view.phase = model::Phase::Done;
  model::Job sending = model::new_job(ana, "Ana", manifest);
  sending.view.phase = model::Phase::Sending;
  sending.view.progress = 1;
  // Read before the job is moved away below.
  const std::string sending_id = sending.id();
  {
    // The lock lives only in this block. It has to be given back before add_offer locks the Core
    // again further down.
    auto locked = core->lock();
    locked->jobs.push_back(std::move(done));
    locked->jobs.push_back(std::move(sending));
  }
  // The finished job comes first in the table, yet the sending one is shown, so the position alone
  // doesn't decide.
  EXPECT_EQ(value("widget-" + ana.to_text(), "widget_status")["task"]["id"], sending_id);
  const std::string offer = add_offer(ana, true);
  const json::Json busy = value("widget-" + ana.to_text(), "widget_status");
  // The counts come from the manifest and not from the folder's contents. It has one entry without
  // a size, so "items" is 1 and "size" is 0, although the offer lists two entries and a file of 3
  // bytes.
  EXPECT_EQ(*json::dump_compact(busy["task"]), R"({"id":")" + offer +
                                                  R"(","phase":"incoming","incoming":true,"folder":true,"items":1,)"
                                                  R"("progress":0,"speed":null,"size":0})");

  // A group is a target as well: the part after "widget-" is then the group's id. Here it has no
  // task although Ana has an offer waiting.
  EXPECT_EQ(value("widget-g-friends", "widget_status"),
            json::Json::parse(R"({"id":"g-friends","name":"Friends","online":false,"task":null})"));
  // An unknown group, an unknown person and a window that doesn't float each have their own
  // sentence.
  EXPECT_EQ(rejection("widget-g-nope", "widget_status"), "Group not found.");
  EXPECT_EQ(rejection("widget-" + friend_id(9).to_text(), "widget_status"), "This person isn't in your friends list.");
  EXPECT_EQ(rejection("main", "widget_status"), "Open a floating window.");
}

}  // namespace
}  // namespace ostrel::app
