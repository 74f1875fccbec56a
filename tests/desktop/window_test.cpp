// The desktop layer against a real WebKitGTK window: run inside tests/support/desktop_session.py.
// The pages are the fixture folder, embedded as the program embeds its own.

#include <string>
#include <thread>
#include <vector>

#include "desktop/app_handle.hpp"
#include "page_harness.hpp"

namespace ostrel::desktop {
namespace {

constexpr const char* POLICY = "default-src 'self'; script-src 'self'; object-src 'none'";

using harness::evaluate;
using harness::run_until;

// One App for the whole process, as GTK starts once.
App& app() {
  static std::unique_ptr<App> made = [] {
    auto result = App::init(harness::fixture_pages(POLICY));
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(*result);
  }();
  return *made;
}

Window& open_page(const std::string& label, const std::string& page) { return harness::open_page(app(), label, page); }

TEST(WindowTest, aPageLoadsItsModulesFromThePageScheme) {
  Window& window = open_page("modules", "index.html");
  // The module and the module it imports both ran: the scheme is secure and CORS-enabled.
  EXPECT_TRUE(run_until([&] { return evaluate(window.web_view(), "document.documentElement.dataset.module") == "ran"; }));
  EXPECT_EQ(evaluate(window.web_view(), "location.origin"), "ostrel-app://app");
  EXPECT_EQ(evaluate(window.web_view(), "new URLSearchParams(location.search).get('label')"), "modules");
  app().close_window("modules");
}

TEST(WindowTest, anInlineScriptIsRefusedByThePolicyHeader) {
  Window& window = open_page("inline", "inline.html");
  WebKitWebView* view = window.web_view();
  EXPECT_TRUE(run_until([&] { return evaluate(view, "document.documentElement.dataset.module") == "ran"; }));
  EXPECT_EQ(evaluate(view, "document.title"), "Fixture");  // the inline script did not run
  EXPECT_EQ(evaluate(view, "window.violations.some(d => d.startsWith('script-src'))"), "true");
  app().close_window("inline");
}

TEST(WindowTest, navigationOffTheSchemeAndNewWindowsAreRefused) {
  Window& window = open_page("confined", "index.html");
  WebKitWebView* view = window.web_view();
  // Runs after the layer's own handler, so it sees only the navigations that were let through.
  std::vector<std::string> allowed;
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       auto* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       static_cast<std::vector<std::string>*>(data)->push_back(
                           webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                     }
                     return FALSE;
                   }),
                   &allowed);
  for (const char* uri : {"https://example.org/", "file:///etc/passwd", "data:text/html,<p>x</p>"}) {
    webkit_web_view_load_uri(view, uri);
  }
  EXPECT_EQ(evaluate(view, "window.open('/index.html') === null"), "true");
  evaluate(view, "location.href = 'https://example.org/from-the-page'; 'asked'");
  // A navigation that is allowed, last: once it is through, every earlier one was decided.
  webkit_web_view_load_uri(view, page_uri("index.html?after").c_str());
  ASSERT_TRUE(run_until([&] { return !allowed.empty(); }));
  EXPECT_EQ(allowed, std::vector<std::string>{"ostrel-app://app/index.html?after"});
  EXPECT_TRUE(run_until([&] { return std::string(webkit_web_view_get_uri(view)) == "ostrel-app://app/index.html?after"; }));
  EXPECT_EQ(app().window("confined"), &window);
  app().close_window("confined");
}

TEST(AppTest, closuresPostedFromAnotherThreadRunInOrder) {
  std::vector<int> ran;
  std::thread([&] {
    for (int i = 0; i < 200; ++i) app().post([&ran, i] { ran.push_back(i); });
  }).join();
  ASSERT_TRUE(run_until([&] { return ran.size() == 200; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[i], i);
}

TEST(AppTest, theRunEventHookCanHoldAnExitBack) {
  std::vector<std::optional<int>> requests;
  app().set_run_event_hook([&](RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) {
      app().request_exit(3);
      return;
    }
    requests.push_back(event.exit_code);
    if (requests.size() == 1) {
      event.hold_exit();
      app().request_exit(7);  // the held request's owner asks again later
    }
  });
  EXPECT_EQ(app().run(), 7);
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{3, 7}));
  app().set_run_event_hook({});
}

// The handle that the event sink and the toasts reach windows through.
TEST(AppHandleTest, answersForRealWindowsAndFlashesOnlyThoseThatExist) {
  Window& window = open_page("handle", "index.html");
  auto handle = app_handle(app());
  EXPECT_TRUE(handle->has_window("handle"));
  EXPECT_FALSE(handle->has_window("handle-2"));
  EXPECT_TRUE(handle->has_focus("handle").has_value());
  EXPECT_FALSE(handle->has_focus("handle-2").has_value());

  EXPECT_FALSE(gtk_window_get_urgency_hint(window.gtk_window()));
  EXPECT_TRUE(handle->request_attention("handle"));
  EXPECT_TRUE(gtk_window_get_urgency_hint(window.gtk_window()));
  EXPECT_FALSE(handle->request_attention("handle-2"));
  app().close_window("handle");
}

}  // namespace
}  // namespace ostrel::desktop
