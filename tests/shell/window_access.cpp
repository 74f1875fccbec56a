// The shell's page operations in real WebKitGTK views, by the label of the window that asks:
// run inside tests/support/desktop_session.py.

#include <gtest/gtest.h>

#include "desktop/bridge.hpp"
#include "desktop/page_harness.hpp"
#include "shell/access.hpp"

namespace ostrel::shell {
namespace {

using desktop::harness::await_json;
using desktop::harness::evaluate;
using desktop::harness::run_until;

// One App for the whole process, as GTK starts once, serving the window operations and one
// command of the program's own.
desktop::App& app() {
  static std::unique_ptr<desktop::App> made = [] {
    auto result = desktop::App::init(desktop::harness::fixture_pages("default-src 'self'; script-src 'self'"));
    if (!result) throw std::runtime_error(result.error().message);
    desktop::App& a = **result;
    serve_window_operations(a, AccessTable::standard(), "1.0.0");
    desktop::set_call_handler(a, [](desktop::PageCall& call, desktop::PageResponder& respond) {
      if (call.command != "whoami") return false;
      respond(json::Json(call.label));
      return true;
    });
    return std::move(*result);
  }();
  return *made;
}

// What the page's call settles with: its value, or "refused: " and the message.
std::string page_call(desktop::Window& window, const std::string& call) {
  return await_json(window.web_view(),
                    "try { return await ostrelNative." + call + "; } catch (e) { return 'refused: ' + String(e); }");
}

constexpr const char* REFUSED = R"("refused: This window can't do that.")";

TEST(WindowAccessTest, pagesUseTheOperationsTheirLabelAllows) {
  struct Case {
    std::string call;
    std::string main, chat, widget, plain;  // "main", "chat-x", "widget-x", "chat"
  };
  const std::vector<Case> cases = {
      {"window.version()", R"("1.0.0")", REFUSED, REFUSED, REFUSED},
      {"window.setAlwaysOnTop(true)", "null", REFUSED, REFUSED, REFUSED},
      {"window.setAlwaysOnTop('yes')", R"("refused: \"on\": expected true or false, found string")", REFUSED, REFUSED, REFUSED},
      {"window.startDragging()", "null", "null", "null", REFUSED},
      {"window.minimize()", REFUSED, "null", REFUSED, REFUSED},
      {"window.hide()", "null", REFUSED, REFUSED, REFUSED},
      // The program's own commands reach every window, with the window's own label.
      {"invoke('whoami', {})", R"("main")", R"("chat-x")", R"("widget-x")", R"("chat")"},
  };
  const std::vector<std::string> labels = {"main", "chat-x", "widget-x", "chat"};
  std::vector<desktop::Window*> windows;
  for (const std::string& label : labels) windows.push_back(&desktop::harness::open_page(app(), label, "index.html"));
  // Listening is an operation too: "chat" matches no pattern.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_TRUE(run_until([&] { return evaluate(windows[i]->web_view(), "document.documentElement.dataset.listening") != "undefined"; }));
    EXPECT_EQ(evaluate(windows[i]->web_view(), "document.documentElement.dataset.listening"),
              labels[i] == "chat" ? "This window can't do that." : "yes")
        << labels[i];
  }
  for (const Case& c : cases) {
    const std::string* expected[] = {&c.main, &c.chat, &c.widget, &c.plain};
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(page_call(*windows[i], c.call), *expected[i]) << labels[i] << ": " << c.call;
    }
  }
  for (const std::string& label : labels) app().close_window(label);
}

TEST(WindowAccessTest, aPageCannotPoseAsAnotherWindow) {
  desktop::Window& chat = desktop::harness::open_page(app(), "chat-x", "index.html");
  EXPECT_EQ(page_call(chat, R"(window.version().catch(() => {
      try { ostrelNative.label = "main"; } catch (e) {}
      try { Object.defineProperty(ostrelNative, "label", {value: "main"}); } catch (e) {}
      try { ostrelNative.window.version = () => Promise.resolve("forged"); } catch (e) {}
      return ostrelNative.window.version(); }))"),
            REFUSED);
  EXPECT_EQ(page_call(chat, "invoke('whoami', {label: 'main'})"), R"("chat-x")");
  app().close_window("chat-x");
}

TEST(WindowAccessTest, closeAsksTheWindowsHandlerFirst) {
  desktop::Window& kept = desktop::harness::open_page(app(), "widget-kept", "index.html");
  kept.set_event_handler([](desktop::WindowEvent& event) {
    if (event.kind == desktop::WindowEvent::Kind::CloseRequested) event.prevent_close = true;
  });
  desktop::Window& closed = desktop::harness::open_page(app(), "chat-closed", "index.html");
  EXPECT_EQ(page_call(kept, "window.close()"), "null");
  // The answer may not outlive the page, so nothing waits for it.
  EXPECT_EQ(evaluate(closed.web_view(), "ostrelNative.window.close(), 'asked'"), "asked");
  EXPECT_TRUE(run_until([] { return app().window("chat-closed") == nullptr; }));
  EXPECT_NE(app().window("widget-kept"), nullptr);
  app().close_window("widget-kept");
}

}  // namespace
}  // namespace ostrel::shell
