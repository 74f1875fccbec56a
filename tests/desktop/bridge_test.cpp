// The command bridge against real WebKitGTK views: run inside tests/support/desktop_session.py.
// The pages are the folder bridge_pages, embedded as the program embeds its own.

#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge.hpp"
#include "page_harness.hpp"

namespace ostrel::desktop {
namespace {

using harness::await_json;
using harness::evaluate;
using harness::run_until;

constexpr const char* POLICY = "default-src 'self'; script-src 'self'; object-src 'none'";

// What the test's handlers have seen.
struct Seen {
  std::vector<PageCall> calls;
  std::vector<std::string> shell;
};

Seen& seen() {
  static Seen s;
  return s;
}

bool test_commands(PageCall& call, PageResponder& respond) {
  seen().calls.push_back(call);
  if (call.command == "echo") {
    respond(call.args);
  } else if (call.command == "fail") {
    respond(std::unexpected(std::string("That didn't work.")));
  } else if (call.command == "from_a_thread") {
    std::thread([respond] {
      respond(json::Json("late"));
      respond(json::Json("ignored: only the first answer counts"));
    }).detach();
  } else if (call.command == "os_text") {
    // What an operating system may say about a path that is not UTF-8.
    respond(std::unexpected(std::string("Can't open /tmp/caf\xE9: no such file")));
  } else if (call.command == "os_value") {
    respond(json::Json::array({"caf\xE9"}));
  } else if (call.command == "dropped") {
    // The responder goes without an answer.
  } else {
    return false;
  }
  return true;
}

// One App for the whole process, as GTK starts once; every window may listen.
App& app() {
  static std::unique_ptr<App> made = [] {
    auto result = App::init(harness::fixture_pages(POLICY));
    if (!result) throw std::runtime_error(result.error().message);
    App& a = **result;
    set_call_handler(a, test_commands);
    set_shell_handler(a, [](PageCall& call, PageResponder& respond) {
      seen().shell.push_back(call.command);
      if (call.command != "plugin:event|listen") return false;
      respond(json::Json());
      return true;
    });
    return std::move(*result);
  }();
  return *made;
}

// A window on the bridge page, once its page listens.
Window& open_bridge_page(const std::string& label) {
  Window& window = harness::open_page(app(), label, "index.html");
  EXPECT_TRUE(run_until([&] { return evaluate(window.web_view(), "document.documentElement.dataset.listening") == "yes"; }));
  return window;
}

// What the page's invoke(name, args) settles with: ["value", ...] or ["error", String(e), typeof e].
std::string invoke(Window& window, const std::string& name, const std::string& args = "undefined") {
  return await_json(window.web_view(), "try { return ['value', await ostrelNative.invoke(" + json::Json(name).dump() +
                                           ", " + args + ")]; } catch (e) { return ['error', String(e), typeof e]; }");
}

TEST(BridgeTest, aCallIsAnsweredWithItsValueOrItsMessage) {
  Window& window = open_bridge_page("bridge");
  struct Case {
    std::string command, args, settled;
  };
  const std::vector<Case> cases = {
      {"echo", R"({"n": 1, "list": [true, null, "é"]})", R"(["value",{"n":1,"list":[true,null,"é"]}])"},
      {"echo", "undefined", R"(["value",{}])"},
      {"fail", "{}", R"(["error","That didn't work.","string"])"},
      {"from_a_thread", "{}", R"(["value","late"])"},
      {"dropped", "{}", R"(["error","Ostrel ended this call without an answer.","string"])"},
      {"Echo", "{}", R"(["error","Ostrel has no such command.","string"])"},
      {"echo ", "{}", R"(["error","Ostrel has no such command.","string"])"},
      {"echo", "[1]", R"(["error","Ostrel couldn't read this call.","string"])"},
  };
  // Compared as text: an object reaches the page with its members in the order native code wrote
  // them ("n" before "list").
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(window, c.command, c.args), c.settled) << c.command << " " << c.args;
  }
  app().close_window("bridge");
}

TEST(BridgeTest, theCallerIsTheViewsWindowWhateverThePageSays) {
  Window& window = open_bridge_page("chat-x");
  WebKitWebView* view = window.web_view();
  // The interface cannot be changed or replaced, and a label in the arguments is only an argument.
  EXPECT_EQ(await_json(view, R"(
      try { ostrelNative.label = "main"; } catch (e) {}
      try { Object.defineProperty(window, "ostrelNative", {value: {label: "main"}}); } catch (e) {}
      return ostrelNative.label;)"),
            R"("chat-x")");
  seen().calls.clear();
  EXPECT_EQ(invoke(window, "echo", R"({"label": "main"})"), R"(["value",{"label":"main"}])");
  ASSERT_EQ(seen().calls.size(), 1u);
  EXPECT_EQ(seen().calls[0].label, "chat-x");
  app().close_window("chat-x");
}

TEST(BridgeTest, eventsReachTheListeningPagesTheyAreSentTo) {
  Window& first = open_bridge_page("first");
  Window& second = open_bridge_page("second");
  ASSERT_TRUE(emit_all(app(), "change", nullptr));
  ASSERT_TRUE(emit_all(app(), "progress", json::Json::array({"t-1", 4096})));
  ASSERT_TRUE(emit_to(app(), "second", "notice", "Only for the second window."));
  ASSERT_TRUE(emit_to(app(), "nobody", "notice", "No window has this label."));
  // A text that is not UTF-8 arrives with U+FFFD in place of its bad byte.
  ASSERT_TRUE(emit_to(app(), "first", "notice", "Can't read /tmp/caf\xE9."));
  for (const char* bad : {"", "no spaces", "a;b", "quote\"", "caf\xC3\xA9"}) {
    EXPECT_FALSE(emit_all(app(), bad, nullptr)) << bad;
  }
  const std::string first_sees = R"([["change",null],["progress",["t-1",4096]],["notice","Can't read /tmp/caf�."]])";
  const std::string second_sees = R"([["change",null],["progress",["t-1",4096]],["notice","Only for the second window."]])";
  EXPECT_TRUE(run_until([&] { return await_json(first.web_view(), "return received") == first_sees; }))
      << await_json(first.web_view(), "return received");
  EXPECT_TRUE(run_until([&] { return await_json(second.web_view(), "return received") == second_sees; }))
      << await_json(second.web_view(), "return received");
  app().close_window("first");
  app().close_window("second");
}

TEST(BridgeTest, nativeTextThatIsNotUtf8ReachesThePageReplaced) {
  Window& window = open_bridge_page("texts");
  EXPECT_EQ(invoke(window, "os_text"), R"(["error","Can't open /tmp/caf�: no such file","string"])");
  EXPECT_EQ(invoke(window, "os_value"), R"(["value",["caf�"]])");
  app().close_window("texts");
}

TEST(BridgeTest, onlyTheTopFrameReachesNativeCode) {
  // Only the top frame gets the interface and its key. A frame, even one of the page's own
  // origin, can reach the channel but not the key, so a frame of another origin, were one ever
  // let in, is refused the same way.
  Window& window = harness::open_page(app(), "framing", "framed.html");
  seen().calls.clear();
  std::string report;
  ASSERT_TRUE(run_until([&] {
    report = await_json(window.web_view(), "return window.frameReport ?? null");
    return report != "null";
  }));
  EXPECT_EQ(nlohmann::json::parse(report),
            nlohmann::json::parse(
                R"({"origin":"ostrel-app://app","native":"undefined","answer":"This page may not call Ostrel."})"));
  EXPECT_TRUE(seen().calls.empty());
  app().close_window("framing");
}

}  // namespace
}  // namespace ostrel::desktop
