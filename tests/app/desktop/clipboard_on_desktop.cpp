// "clipboard_preview" against the real clipboard of an X display: other programs (xclip) own it
// and answer in the forms a paste asks for, or never answer. Run inside
// tests/support/desktop_session.py.

#include <gtest/gtest.h>


#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "crypto/ed25519.hpp"
#include "desktop/app.hpp"
#include "desktop/page_harness.hpp"
#include "gallery/fixtures.hpp"
#include "model/core.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/clipboard_owner.hpp"
#include "support/programs.hpp"
#include "support/sandbox.hpp"

namespace ostrel::app {
namespace {

// Each test puts a separate program in charge of the clipboard, waits until its form is on offer,
// then routes a call from the page "main" and reads the answer. The route goes through the App's
// managed state to tasks on a single-threaded runtime, so nothing is answered later unless
// run_until turns both that runtime and the main loop. Timeouts run on a manual clock shared with
// Core, which moves only when a test advances it. Contacts get their ids from fixed seeds, so the
// friend stored in SetUp and the peer named in a call are the same.
model::EndpointId friend_id(std::uint8_t seed) {
  return model::EndpointId{crypto::key_pair_from_seed(Bytes(32, seed))->public_key};
}

using ostrel::testing::ClipboardOwner;

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  // The temporary stream closes at the end of this statement, so the file is complete before
  // another program is started to read it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

class ClipboardOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = desktop::App::init(desktop::harness::fixture_pages("default-src 'self'"));
    ASSERT_TRUE(made) << made.error().message;
    app = std::move(*made);
    model::CoreState state;
    state.profile.contacts[friend_id(1)] = model::Contact{"Ana", model::ContactStatus::Friend, std::nullopt};
    // The clock must be set before the state is moved into Core below. Core then waits on manual
    // time.
    state.clock = &clock;
    core = std::make_shared<model::Core>(sandbox / "data", crypto::generate_key_pair(), std::nullopt,
                                         [](model::CoreEvent) {}, std::move(state),
                                         *model::load_empty_conversations(sandbox / "data", {}), nullptr);
    app->manage(core);
    app->manage(std::make_shared<TaskExecutor>(rt.executor()));
    app->manage(std::make_shared<Drafts>());
    app->manage(system_clipboard(*app));
  }

  // Routes a call from "main" and gives the place its answer will be written to.
  std::shared_ptr<std::vector<desktop::PageAnswer>> call(std::string command, json::Json args) {
    // The responder shares ownership of the list, so an answer that comes after this function has
    // returned still has a place to go. An empty list means no answer yet.
    auto answers = std::make_shared<std::vector<desktop::PageAnswer>>();
    desktop::PageResponder respond = [answers](desktop::PageAnswer answer) { answers->push_back(std::move(answer)); };
    desktop::PageCall page{"main", std::move(command), std::move(args)};
    const CommandHost host{app->state(), [] { return std::shared_ptr<invite::UrlOpener>(); }};
    EXPECT_TRUE(route_call(host, page, respond));
    return answers;
  }
  // Runs the main loop and the tasks until `done` holds.
  template <class F>
  bool run_until(F done) {
    return desktop::harness::run_until([&] {
      // Tasks are run before each check, so `done` sees what they have just produced.
      rt.run_until_idle();
      return done();
    });
  }
  // A missing or refused answer comes back as a text in angle brackets. The callers' is_object()
  // check then fails and prints the reason.
  json::Json preview() {
    auto answers = call("clipboard_preview", {{"peer", friend_id(1).to_text()}});
    if (!run_until([&] { return !answers->empty(); })) return "<no answer>";
    if (!answers->front()) return "<refused: " + answers->front().error() + ">";
    return *answers->front();
  }

  ostrel::testing::Sandbox sandbox;
  runtime::Runtime rt = runtime::Runtime::single_threaded();
  // Declared after the runtime it points to and before the App and Core, which both go first on
  // destruction, so Core's pointer to the clock stays valid for as long as Core lives.
  runtime::ManualClock clock{&rt};
  std::unique_ptr<desktop::App> app;
  std::shared_ptr<model::Core> core;
};

TEST_F(ClipboardOnDesktopTest, filesAPictureAndTextFromAnotherProgramGiveTheirPreviews) {
  write_file(sandbox / "a.txt", to_bytes("a"));
  write_file(sandbox / "b b.txt", to_bytes("bb"));
  // A URI list has CRLF line ends and percent-encoded names: "b%20b.txt" must come back as "b
  // b.txt", with its size of 2 bytes.
  write_file(sandbox / "list", to_bytes("file://" + (sandbox / "a.txt").string() + "\r\nfile://" +
                                        (sandbox / "b%20b.txt").string() + "\r\n"));
  {
    ClipboardOwner owner("text/uri-list", sandbox / "list");
    ASSERT_TRUE(owner.started());
    // The owner is another process, so its offer may appear some time after it starts. A preview
    // taken earlier could miss it.
    ASSERT_TRUE(run_until([] { return ostrel::testing::clipboard_offers("text/uri-list"); }));
    json::Json shown = preview();
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["files"], json::Json::parse(R"([["a.txt", 1], ["b b.txt", 2]])")) << shown.dump();
    EXPECT_TRUE(shown["text"].is_null());
    EXPECT_TRUE(shown["png"].is_null());
  }
  write_file(sandbox / "picture.png", ostrel::testing::images::png(ostrel::testing::images::pattern(64, 48, 3)));
  {
    ClipboardOwner owner("image/png", sandbox / "picture.png");
    ASSERT_TRUE(run_until([] { return ostrel::testing::clipboard_offers("image/png"); }));
    json::Json shown = preview();
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    // A bare picture has no file name, so the preview lists it as one file under a made-up name,
    // along with the image itself.
    ASSERT_EQ(shown["files"].size(), 1u) << shown.dump();
    EXPECT_EQ(shown["files"][0][0], "Clipboard.png");
    EXPECT_TRUE(shown["png"].is_string());
  }
  // The text has a two-byte character and a trailing space, and both must come back unchanged: the
  // preview does not trim.
  write_file(sandbox / "text", to_bytes("h\xC3\xA9llo "));
  {
    ClipboardOwner owner("UTF8_STRING", sandbox / "text");
    ASSERT_TRUE(run_until([] { return ostrel::testing::clipboard_offers("UTF8_STRING"); }));
    json::Json shown = preview();
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    EXPECT_EQ(shown["text"], "h\xC3\xA9llo ") << shown.dump();
    EXPECT_EQ(shown["files"], json::Json::array());
    EXPECT_EQ(shown["token"].get<std::string>().size(), 22u);
  }
}

TEST_F(ClipboardOnDesktopTest, anOwnerThatNeverAnswersGivesNothingToPasteWhileTheWindowsAnswer) {
  write_file(sandbox / "text", to_bytes("hello"));
  ClipboardOwner owner("UTF8_STRING", sandbox / "text");
  ASSERT_TRUE(run_until([] { return ostrel::testing::clipboard_offers("UTF8_STRING"); }));
  owner.freeze();

  auto answers = call("clipboard_preview", {{"peer", friend_id(1).to_text()}});
  // Each of the four forms waits its 5 s on the clock; meanwhile the main thread answers.
  for (int form = 0; form < 4; ++form) {
    // The timer must exist before the clock moves. An advance made earlier would not count towards
    // a wait that starts afterwards, and the loop would fall one form behind.
    ASSERT_TRUE(run_until([&] { return clock.pending_timers() > 0; })) << "form " << form;
    auto snapshot = call("snapshot", json::Json::object());
    // No loop turn lies between the call and this check, so the snapshot must be answered within
    // the call itself, even while the clipboard read is waiting.
    ASSERT_EQ(snapshot->size(), 1u);
    EXPECT_TRUE(snapshot->front().has_value());
    EXPECT_TRUE(answers->empty());
    clock.advance(std::chrono::seconds(5));
  }
  // The answer is due only after the fourth wait, at 4 x 5 = 20 s of manual time.
  ASSERT_TRUE(run_until([&] { return !answers->empty(); }));
  ASSERT_FALSE(answers->front());
  EXPECT_EQ(answers->front().error(), "Copy text, a picture or a file first.");
}

}  // namespace
}  // namespace ostrel::app
