// The act command's actions on people and invites, through the router, against the real GTK
// clipboard (set by xclip, as another program would) and real windows. Run inside
// tests/support/desktop_session.py.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/desktop_services.hpp"
#include "app/dialogs.hpp"
#include "app/native_drop.hpp"
#include "app/state.hpp"
#include "base/fake_http.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/page_harness.hpp"
#include "invite/emoji.hpp"
#include "invite/record_client.hpp"
#include "model/core.hpp"
#include "model/endpoint_id.hpp"
#include "model/model_fixture.hpp"
#include "model/snapshot.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/recording_launcher.hpp"
#include "support/sandbox.hpp"

// Xlib last: its macros would rename names of the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using model::testing::seeded_id;

constexpr std::string_view CODE_NOT_FOUND = "Couldn't find that code. Check your connection or ask for a new invite.";

// One App for the whole process, as GTK starts once.
desktop::App& app() {
  static std::unique_ptr<desktop::App> made = [] {
    auto result = desktop::App::init(desktop::harness::fixture_pages("default-src 'self'; script-src 'self'"));
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(*result);
  }();
  return *made;
}

// The X window that owns the clipboard now.
Window clipboard_owner() {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  return XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
}

// Puts `file` on the clipboard as `type`, owned by xclip, which keeps serving it from the
// background until another program takes the clipboard. Its output goes nowhere: the background
// half would hold a pipe open. xclip's foreground half may exit before the X server has seen the
// new owner, so this waits for the owner to change.
void put_on_clipboard(const std::filesystem::path& file, const std::string& type) {
  const Window before = clipboard_owner();
  std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-t", type, "-i", file.string()};
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "xclip", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << "xclip could not start";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xclip failed";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (clipboard_owner() == before || clipboard_owner() == None) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "xclip never took the clipboard";
    std::this_thread::sleep_for(1ms);
  }
}

// A Core of its own with the shell's managed state (the real clipboard and windows), the runtime
// the task commands run on, and a manual clock for Core's waits.
class ActPeopleTest : public ::testing::Test {
 protected:
  ActPeopleTest() {
    std::filesystem::create_directories(sandbox / "Downloads");
    core = *model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
    core->lock()->clock = &clock;
    state.manage(core);
    state.manage(std::make_shared<TaskExecutor>(runtime.executor()));
    state.manage(std::make_shared<Drafts>());
    state.manage(system_clipboard(app()));
    state.manage(desktop::app_handle(app()));
    state.manage(std::shared_ptr<gallery::Launcher>(std::make_shared<testing::RecordingLauncher>()));
    state.manage(std::make_shared<NativeDrop>());
    state.manage(system_dialogs(app()));
  }

  using Answers = std::shared_ptr<std::vector<desktop::PageAnswer>>;

  // Routes "act" from `window`; the answers come as the loops turn.
  Answers start(json::Json action, std::string window = "main") {
    auto answers = std::make_shared<std::vector<desktop::PageAnswer>>();
    desktop::PageResponder respond = [answers](desktop::PageAnswer answer) { answers->push_back(std::move(answer)); };
    desktop::PageCall page{std::move(window), "act", {{"action", std::move(action)}}};
    const CommandHost host{state, [] { return std::shared_ptr<invite::UrlOpener>(); }};
    EXPECT_TRUE(route_call(host, page, respond));
    return answers;
  }
  // Turns the runtime and the GTK loop until `done` holds or `limit` passed.
  template <class F>
  bool turn_until(F done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      runtime.run_until_idle();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The answer of an action that must end without the clock moving: its text, null as "null",
  // or its user message.
  std::string act(json::Json action, std::string window = "main") {
    auto answers = start(std::move(action), std::move(window));
    turn_until([&] { return !answers->empty(); });
    return shown(answers);
  }
  static std::string shown(const Answers& answers) {
    if (answers->size() != 1) return "<" + std::to_string(answers->size()) + " answers>";
    const auto& answer = (*answers)[0];
    return answer ? answer->dump() : answer.error();
  }

  void add_contact(const model::EndpointId& id, model::ContactStatus status) {
    core->lock()->profile.contacts[id] = model::Contact{"Ana", status, std::nullopt};
  }

  testing::Sandbox sandbox;
  runtime::Runtime runtime = runtime::Runtime::single_threaded();
  runtime::ManualClock clock{&runtime};
  std::shared_ptr<model::Core> core;
  desktop::ManagedState state;
};

// What the clipboard holds, put there by another program, and what "paste" gives the page.
TEST_F(ActPeopleTest, pasteGivesTheTrimmedInviteOrSaysWhatIsMissing) {
  const std::string link = "ostrel://add/AbC-123";
  struct Case {
    const char* what;
    std::string type;
    std::string bytes;  // empty: a PNG picture
    std::string answer;
  };
  const Case cases[] = {
      // Blank lines, a space and an ideographic space (White_Space beyond ASCII) around the link.
      {"a link between blank lines", "UTF8_STRING", "\n\n\u3000" + link + " \r\n\n", json::Json(link).dump()},
      {"an emoji code as it was copied", "UTF8_STRING", " " + invite::emoji_encode(invite::EmojiCode{7}) + "\n",
       json::Json(invite::emoji_encode(invite::EmojiCode{7})).dump()},
      {"an image", "image/png", "", "Copy an invite first."},
      // The size limit holds for the text as it was copied, before trimming.
      {"a link in 600 bytes", "UTF8_STRING", link + std::string(600 - link.size(), ' '), std::string(invite::PASTE_FULL_CODE)},
      {"other text", "UTF8_STRING", "hello", std::string(invite::PASTE_FULL_CODE)},
  };
  for (const Case& c : cases) {
    const auto file = sandbox / "clip";
    if (c.bytes.empty()) {
      GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
      gdk_pixbuf_fill(picture, 0x3366ccff);
      ASSERT_TRUE(gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr));
      g_object_unref(picture);
    } else {
      model::testing::write_text(file, c.bytes);
    }
    put_on_clipboard(file, c.type);
    EXPECT_EQ(act({{"type", "paste"}}), c.answer) << c.what;
  }
}

// The read waits for the owning program's answer in the main loop itself, not in a loop nested
// inside the read: an idle source added after the read started runs at the loop's own depth.
TEST_F(ActPeopleTest, pasteReadsWithoutANestedMainLoop) {
  model::testing::write_text(sandbox / "clip", "ostrel://add/x");
  put_on_clipboard(sandbox / "clip", "UTF8_STRING");
  auto answers = std::make_shared<std::vector<desktop::PageAnswer>>();
  desktop::PageResponder respond = [answers](desktop::PageAnswer answer) { answers->push_back(std::move(answer)); };
  desktop::PageCall page{"main", "act", {{"action", {{"type", "paste"}}}}};
  const CommandHost host{state, [] { return std::shared_ptr<invite::UrlOpener>(); }};
  ASSERT_TRUE(route_call(host, page, respond));
  runtime.run_until_idle();  // the read is posted to the main thread
  // A source of its own, which a nested loop would dispatch (the App's posted closures share one
  // source, which does not recurse).
  std::optional<int> depth;
  g_idle_add(
      +[](gpointer data) -> gboolean {
        *static_cast<std::optional<int>*>(data) = g_main_depth();
        return G_SOURCE_REMOVE;
      },
      &depth);
  ASSERT_TRUE(turn_until([&] { return !answers->empty(); }));
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(shown(answers), "\"ostrel://add/x\"");
}

TEST_F(ActPeopleTest, anEmojiCodeBeforeTheFirstBindIsNotFoundAtOnce) {
  const std::string code = invite::emoji_encode(invite::EmojiCode{1, 2, 3});
  EXPECT_EQ(act({{"type", "add"}, {"code", code}}), CODE_NOT_FOUND);
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_TRUE(core->lock()->profile.contacts.empty());
}

TEST_F(ActPeopleTest, anEmojiCodeWhoseRelayStallsIsNotFoundAfterEightSeconds) {
  testing::FakeHttpServer stalled{"", /*stall=*/true};
  p2p::RecordRelayOptions options;
  options.address = stalled.url("");
  ASSERT_TRUE(core->record_client.set(*invite::make_record_client(options)));

  auto answers = start({{"type", "add"}, {"code", invite::emoji_encode(invite::EmojiCode{9})}});
  ASSERT_TRUE(turn_until([&] { return stalled.requests() > 0; }));
  clock.advance(7999ms);
  turn_until([&] { return !answers->empty(); }, 50ms);
  EXPECT_TRUE(answers->empty());
  clock.advance(1ms);
  ASSERT_TRUE(turn_until([&] { return !answers->empty(); }));
  EXPECT_EQ(shown(answers), CODE_NOT_FOUND);
  EXPECT_TRUE(core->lock()->profile.contacts.empty());
}

TEST_F(ActPeopleTest, approveOfSomethingThatIsNoEndpointIdChangesNothing) {
  add_contact(seeded_id(1), model::ContactStatus::Incoming);
  const auto before = *model::snapshot_json(model::build_snapshot(*core));
  EXPECT_EQ(act({{"type", "approve"}, {"id", "xyz"}}), model::parse_endpoint_id("xyz").error().message);
  EXPECT_EQ(*model::snapshot_json(model::build_snapshot(*core)), before);

  EXPECT_EQ(act({{"type", "approve"}, {"id", seeded_id(1).to_text()}}), "null");
  EXPECT_EQ(core->lock()->profile.contacts.at(seeded_id(1)).status, model::ContactStatus::Friend);
}

TEST_F(ActPeopleTest, removingAFriendClosesTheirWindowsAndNoOneElses) {
  const std::string ana = seeded_id(1).to_text();
  const std::string bo = seeded_id(2).to_text();
  add_contact(seeded_id(1), model::ContactStatus::Friend);
  add_contact(seeded_id(2), model::ContactStatus::Friend);
  for (const std::string& label : {"chat-" + ana, "widget-" + ana, "chat-" + bo}) {
    desktop::harness::open_page(app(), label, "index.html");
  }

  EXPECT_EQ(act({{"type", "remove"}, {"id", ana}}), "null");
  EXPECT_EQ(app().window("chat-" + ana), nullptr);
  EXPECT_EQ(app().window("widget-" + ana), nullptr);
  EXPECT_NE(app().window("chat-" + bo), nullptr);
  EXPECT_FALSE(core->lock()->profile.contacts.contains(seeded_id(1)));
  app().close_window("chat-" + bo);
}

TEST_F(ActPeopleTest, renameGoesThroughTheNameRule) {
  EXPECT_EQ(act({{"type", "rename"}, {"name", "  Ana  "}}), "null");
  EXPECT_EQ(core->lock()->profile.name, "Ana");
  EXPECT_EQ(act({{"type", "rename"}, {"name", " "}}), "Choose a name between 1 and 32 characters.");
  EXPECT_EQ(core->lock()->profile.name, "Ana");
}

}  // namespace
}  // namespace ostrel::app
