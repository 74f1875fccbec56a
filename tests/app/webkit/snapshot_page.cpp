// The router behind a real page in WebKitGTK: the page's calls go through the bridge to the
// commands, and Core's events come back as page events. Run inside tests/support/desktop_session.py.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/commands.hpp"
#include "app/events.hpp"
#include "app/state.hpp"
#include "desktop/app.hpp"
#include "desktop/bridge.hpp"
#include "desktop/page_harness.hpp"
#include "model/core.hpp"
#include "model/friends.hpp"
#include "model/snapshot.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::app {
namespace {

using desktop::harness::evaluate;
using desktop::harness::run_until;

TEST(SnapshotPageTest, thePageSeesTheSnapshotAndFetchesItAgainOnChange) {
  auto made = desktop::App::init(desktop::harness::fixture_pages("default-src 'self'; script-src 'self'"));
  ASSERT_TRUE(made) << made.error().message;
  desktop::App& app = **made;
  runtime::Runtime runtime;
  testing::Sandbox sandbox;
  std::filesystem::create_directories(sandbox / "Downloads");
  auto tracker = std::make_shared<runtime::TaskTracker>();
  auto core = model::load_core(sandbox / "data", sandbox / "Downloads",
                               make_event_sink(app, tracker, runtime.executor()));
  ASSERT_TRUE(core) << core.error().describe();
  ASSERT_TRUE(runtime.block_on(model::set_name(**core, "Ana")));
  app.manage(*core);
  app.manage(std::make_shared<TaskExecutor>(runtime.executor()));
  desktop::set_call_handler(app, [&app](desktop::PageCall& call, desktop::PageResponder& respond) {
    return invoke_handler(app, call, respond);
  });
  // The shell's access table lets "main" listen; here nothing else is asked.
  desktop::set_shell_handler(app, [](desktop::PageCall& call, desktop::PageResponder& respond) {
    if (call.command != "plugin:event|listen") return false;
    respond(json::Json(nullptr));
    return true;
  });

  WebKitWebView* view = desktop::harness::open_page(app, "main", "index.html").web_view();
  ASSERT_TRUE(run_until([&] { return evaluate(view, "window.snapshots ? window.snapshots.length : 0") == "1"; }));
  // The page's own reading of the answer, written back as JSON, is exactly the snapshot's text,
  // members in their order.
  EXPECT_EQ(evaluate(view, "window.snapshots[0]"), *model::snapshot_json(model::build_snapshot(**core)));
  EXPECT_EQ(evaluate(view, "document.getElementById('name').textContent"), "Ana");

  ASSERT_TRUE(runtime.block_on(model::set_name(**core, "Bo")));
  ASSERT_TRUE(run_until([&] { return evaluate(view, "document.getElementById('name').textContent") == "Bo"; }));
  EXPECT_EQ(evaluate(view, "JSON.stringify(window.changes)"), "[null]");
  EXPECT_EQ(evaluate(view, "window.failures.length"), "0");
  app.close_window("main");
}

}  // namespace
}  // namespace ostrel::app
