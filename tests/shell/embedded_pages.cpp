// The embedded pages in real WebKitGTK views, put together as the program does it: the page scheme
// with the policy and the scripts' hash sources, the bridge, the shell's window operations behind
// the access table and the command router over a loaded Core. Run inside
// tests/support/desktop_session.py.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "desktop/bridge.hpp"
#include "desktop/page_harness.hpp"
#include "model/core.hpp"
#include "shell/access.hpp"
#include "shell/context.hpp"
#include "support/sandbox.hpp"

namespace ostrel::shell {
namespace {

using desktop::harness::await_json;
using desktop::harness::evaluate;
using desktop::harness::run_until;

desktop::App& app() {
  static testing::Sandbox sandbox;
  static const AppContext context = generate_context(desktop::embedded_assets());
  static std::unique_ptr<desktop::App> made = [] {
    auto result = desktop::App::init(context.page_source());
    if (!result) throw std::runtime_error(result.error().message);
    desktop::App& a = **result;
    serve_window_operations(a, AccessTable::standard(), std::string(context.identity.version));
    desktop::set_call_handler(
        a, [&a](desktop::PageCall& call, desktop::PageResponder& respond) { return app::invoke_handler(a, call, respond); });
    auto core = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
    if (!core) throw std::runtime_error(core.error().describe());
    a.manage(*core);
    return std::move(*result);
  }();
  return *made;
}

// Records what the page's console would report: policy violations and uncaught errors, from
// before the page's first script. Reloads the page so that it runs from the start.
void watch_console(WebKitWebView* view) {
  WebKitUserScript* script = webkit_user_script_new(
      "window.__console = [];"
      "document.addEventListener('securitypolicyviolation', e => __console.push(e.violatedDirective + ' ' + e.blockedURI));"
      "window.addEventListener('error', e => __console.push(String(e.message)));"
      "window.addEventListener('unhandledrejection', e => __console.push(String(e.reason)));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
  webkit_web_view_reload(view);
  EXPECT_TRUE(run_until([&] { return evaluate(view, "String(window.__console !== undefined && document.readyState)") == "complete"; }));
}

// The JSON of what `call`, run with the entry module as `page`, settles with: its value, or
// "refused: " and the message.
std::string page_call(desktop::Window& window, const std::string& call) {
  return await_json(window.web_view(),
                    "const page = await import('/assets/index-uCMM-mMs.js');"
                    "try { return await " + call + "; } catch (e) { return 'refused: ' + e; }");
}

TEST(EmbeddedPagesTest, theMainPageLoadsUnderThePolicyAndReachesItsCommands) {
  desktop::Window& main = desktop::harness::open_page(app(), "main", "index.html");
  watch_console(main.web_view());
  EXPECT_TRUE(run_until([&] { return evaluate(main.web_view(), "String(document.querySelector('#app h1') !== null)") == "true"; }));
  EXPECT_EQ(page_call(main, "page.getVersion()"), R"("1.0.0")");
  EXPECT_EQ(page_call(main, "page.invoke('snapshot', {}).then(s => Object.keys(s))"),
            R"(["name","downloads","previous","contacts","jobs","offline"])");
  EXPECT_EQ(page_call(main, "page.invoke('Snapshot', {})").substr(0, 10), R"("refused: )");
  EXPECT_EQ(evaluate(main.web_view(), "JSON.stringify(window.__console)"), "[]");
  app().close_window("main");
}

TEST(EmbeddedPagesTest, aConversationWindowGetsItsPageAndIsRefusedTheMainWindowsOperations) {
  desktop::Window& chat = desktop::harness::open_page(app(), "chat-not-an-id", "index.html");
  watch_console(chat.web_view());
  EXPECT_TRUE(run_until([&] {
    return evaluate(chat.web_view(), "String([...document.styleSheets].some(s => s.href.endsWith('/assets/chat-BicOTrBD.css')))") == "true";
  }));
  EXPECT_EQ(page_call(chat, "page.currentWindow().hide()"), R"("refused: This window can't do that.")");
  EXPECT_EQ(page_call(chat, "page.getVersion()"), R"("refused: This window can't do that.")");
  EXPECT_EQ(page_call(chat, "page.invoke('snapshot', {})"), R"("refused: Open the friends list.")");
  EXPECT_EQ(page_call(chat, "page.currentWindow().minimize()"), "null");
  EXPECT_EQ(evaluate(chat.web_view(), "JSON.stringify(window.__console)"), "[]");
  app().close_window("chat-not-an-id");
}

}  // namespace
}  // namespace ostrel::shell
