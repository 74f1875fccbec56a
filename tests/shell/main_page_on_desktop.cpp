// The main page in a real WebKitGTK window over a Core loaded from a data folder that holds one
// friend, put together as the program does it (page scheme and policy, bridge, window operations,
// command router, native drops, the clipboard), with files dragged onto it and pictures copied
// for it by other programs. Run inside tests/support/desktop_session.py.
//
// Only "act" is answered here instead of by the router: it checks the page's paths against the
// native record of the drop, as the real runner does, and answers with a transfer id.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/native_drop.hpp"
#include "app/state.hpp"
#include "desktop/bridge.hpp"
#include "desktop/page_harness.hpp"
#include "desktop/placement.hpp"
#include "model/core.hpp"
#include "runtime/runtime.hpp"
#include "sharing/clipboard_read.hpp"
#include "shell/access.hpp"
#include "shell/context.hpp"
#include "shell/drag_helper.hpp"
#include "shell/window_events.hpp"
#include "support/clipboard_owner.hpp"
#include "support/programs.hpp"
#include "support/sandbox.hpp"

namespace ostrel::shell {
namespace {

using desktop::harness::evaluate;
using desktop::harness::run_until;

// A valid Ed25519 public key (the first test vector of RFC 8032).
constexpr const char* FRIEND_ID = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

void write_private(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

testing::Sandbox& sandbox() {
  static testing::Sandbox made;
  return made;
}

// The data folder of a user "Me" with one friend "Ada".
std::filesystem::path data_with_one_friend() {
  const auto data = sandbox() / "data";
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(sandbox() / "Downloads");
  write_private(data / "identity", std::string(32, '\x07'));
  json::Json contact = json::Json::object();
  contact["name"] = "Ada";
  contact["status"] = "friend";
  contact["ticket"] = nullptr;
  json::Json profile = json::Json::object();
  profile["name"] = "Me";
  profile["downloads"] = (sandbox() / "Downloads").string();
  profile["downloads_migrated"] = true;
  profile["invites"] = json::Json::object();
  profile["contacts"] = json::Json::object();
  profile["contacts"][FRIEND_ID] = std::move(contact);
  write_private(data / "friends.json", profile.dump());
  return data;
}

struct Acts {
  std::vector<json::Json> calls;
  bool matched_native_drop = false;
  std::vector<json::Json> previews;  // the answers of "clipboard_preview", as the page got them
};

Acts& acts() {
  static Acts recorded;
  return recorded;
}

// Where the task commands run (the clipboard's preview and decision).
runtime::Runtime& tasks() {
  static runtime::Runtime made;
  return made;
}

desktop::App& app() {
  static const AppContext context = generate_context(desktop::embedded_assets());
  static std::unique_ptr<desktop::App> made = [] {
    auto result = desktop::App::init(context.page_source());
    if (!result) throw std::runtime_error(result.error().message);
    desktop::App& a = **result;
    serve_window_operations(a, AccessTable::standard(), std::string(context.identity.version));
    auto core = model::load_core(data_with_one_friend(), sandbox() / "Downloads", [](model::CoreEvent) {});
    if (!core) throw std::runtime_error(core.error().describe());
    a.manage(*core);
    a.manage(std::make_shared<app::NativeDrop>());
    a.manage(std::make_shared<app::Drafts>());
    a.manage(app::system_clipboard(a));
    a.manage(std::make_shared<app::TaskExecutor>(tasks().executor()));
    a.set_window_event_hook([&a](desktop::Window& window, desktop::WindowEvent& event) { on_window_event(a, window, event); });
    desktop::set_call_handler(a, [&a](desktop::PageCall& call, desktop::PageResponder& respond) {
      if (call.command == "clipboard_preview") {
        desktop::PageResponder recorded = [respond, &a](desktop::PageAnswer answer) {
          a.post([answer] { acts().previews.push_back(answer ? *answer : json::Json(nullptr)); });
          respond(std::move(answer));
        };
        return app::invoke_handler(a, call, recorded);
      }
      if (call.command != "act") return app::invoke_handler(a, call, respond);
      acts().calls.push_back(call.args);
      app::Paths paths;
      for (const auto& path : call.args["action"]["paths"]) paths.emplace_back(path.get<std::string>());
      acts().matched_native_drop = app::take_native_drop(*a.get<app::NativeDrop>(), paths).has_value();
      respond(json::Json("AAAAAAAAAAAAAAAAAAAAAA"));
      return true;
    });
    desktop::WindowConfig main = context.main_window;
    if (!a.create_window(main)) throw std::runtime_error("no main window");
    return std::move(*result);
  }();
  return *made;
}

// The centre of the first element matching `selector`, on the screen.
desktop::Point on_screen(desktop::Window& window, const std::string& selector) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window.web_view())), &x, &y);
  std::istringstream centre(evaluate(
      window.web_view(), "(() => { const r = document.querySelector('" + selector +
                             "').getBoundingClientRect(); return `${Math.round(r.x + r.width / 2)} ${Math.round(r.y + r.height / 2)}`; })()"));
  int cx = 0, cy = 0;
  centre >> cx >> cy;
  return {x + cx, y + cy};
}

// The window as it is on the screen once the page has drawn two more frames.
void screenshot(desktop::Window& window, const std::string& name) {
  desktop::harness::await_json(window.web_view(),
                               "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;");
  const char* folder = std::getenv("OSTREL_DESKTOP_ARTIFACTS");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (shot == nullptr) return;
  const std::string path = std::string(folder != nullptr ? folder : ".") + "/" + name + ".png";
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

TEST(MainPageOnDesktop, filesDraggedOntoAFriendsRowAreSentToThatFriend) {
  desktop::App& a = app();
  desktop::show_main_window(a, MAIN_WINDOW);
  desktop::Window& main = *a.window(MAIN_WINDOW);
  WebKitWebView* view = main.web_view();
  ASSERT_TRUE(run_until([&] { return main.is_visible() && evaluate(view, "String(document.querySelector('.buddy') !== null)") == "true"; }));
  ASSERT_EQ(evaluate(view, "document.querySelector('.buddy').dataset.target"), FRIEND_ID);

  std::filesystem::create_directories(sandbox() / "files");
  const auto file = sandbox() / "files" / "a b#1.txt";
  write_private(file, "hello");
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  testing::DragSource source(60, 60, {uri});
  g_free(uri);

  // While the files hover over the row it is the marked one, and only it.
  testing::drag_to({120, 120}, on_screen(main, ".buddy .who"));
  EXPECT_TRUE(run_until([&] { return evaluate(view, "[...document.querySelectorAll('.over')].map(e => e.dataset.target).join()") == FRIEND_ID; }));
  screenshot(main, "main-window-drag-over");
  testing::release();
  EXPECT_EQ(source.next_line(), "ended");

  // The page asked for the drop with the paths the native side recorded, then shows Transfers.
  ASSERT_TRUE(run_until([&] { return !acts().calls.empty(); }));
  EXPECT_EQ(acts().calls[0].dump(), R"({"action":{"type":"drop","id":")" + std::string(FRIEND_ID) + R"(","paths":[")" + file.string() + R"("]}})");
  EXPECT_TRUE(acts().matched_native_drop);
  EXPECT_TRUE(run_until([&] { return evaluate(view, "document.querySelector('.tab.selected')?.dataset.a") == "transfers"; }));
  EXPECT_EQ(evaluate(view, "String(document.querySelectorAll('.over').length)"), "0");
  screenshot(main, "main-window-after-drop");
}

// A 160 x 120 picture written as a PNG file.
void write_png(const std::filesystem::path& path) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 160, 120);
  gdk_pixbuf_fill(picture, 0x8144c2ff);
  gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

// The clipboard's "clip-" staging folders in the data folder.
std::vector<std::filesystem::path> staging_folders() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox() / "data" / "clipboard", ec)) {
    if (entry.path().filename().string().starts_with("clip-")) found.push_back(entry.path());
  }
  return found;
}

TEST(MainPageOnDesktop, aPictureOnTheClipboardGoesToTheFriendClickedJustBeforeCtrlV) {
  desktop::App& a = app();
  desktop::show_main_window(a, MAIN_WINDOW);
  desktop::Window& main = *a.window(MAIN_WINDOW);
  WebKitWebView* view = main.web_view();
  evaluate(view, "(document.querySelector('.tab[data-a=\"friends\"]')?.click(), '')");
  ASSERT_TRUE(run_until([&] { return main.is_visible() && evaluate(view, "String(document.querySelector('.buddy') !== null)") == "true"; }));
  gtk_window_present(main.gtk_window());

  write_png(sandbox() / "picture.png");
  testing::ClipboardOwner owner("image/png", sandbox() / "picture.png");
  ASSERT_TRUE(owner.started());
  ASSERT_TRUE(run_until([] { return testing::clipboard_offers("image/png"); }));

  // One click on the friend, then Ctrl+V as soon as the page has the click: within the 380 ms that
  // decide between a single and a double click unless the machine is slow, and either way the
  // send view is Ada's when the paste comes (the page tests hold the clock for the exact case).
  evaluate(view, "(window.__clicks = 0, document.addEventListener('click', () => window.__clicks++), '')");
  const desktop::Point friend_row = on_screen(main, ".buddy .who");
  ASSERT_EQ(testing::run_program({"xdotool", "mousemove", std::to_string(friend_row.x), std::to_string(friend_row.y),
                                  "click", "1"})
                .status,
            0);
  ASSERT_TRUE(run_until([&] { return evaluate(view, "String(window.__clicks)") == "1"; }));
  ASSERT_EQ(testing::run_program({"xdotool", "key", "ctrl+v"}).status, 0);
  ASSERT_TRUE(run_until([&] { return evaluate(view, "String(document.querySelector('dialog.sheet[open] .paste-preview img') !== null)") == "true"; }))
      << evaluate(view, "JSON.stringify({toast: document.getElementById('toast').textContent, focus: document.hasFocus(), "
                        "dialogs: document.querySelectorAll('dialog').length, note: !!document.querySelector('#note'), "
                        "visible: document.visibilityState})")
      << " previews " << acts().previews.size() << " visible " << main.is_visible();
  EXPECT_EQ(evaluate(view, "document.querySelector('dialog.sheet h2').textContent"), "Send to Ada");
  EXPECT_EQ(evaluate(view, "document.querySelector('dialog.sheet img').src.slice(0, 22)"), "data:image/png;base64,");
  EXPECT_EQ(evaluate(view, "String(document.querySelector('#note') !== null)"), "true") << "the send view is open";
  EXPECT_TRUE(run_until([&] { return evaluate(view, "String(document.querySelector('dialog.sheet img').complete)") == "true"; }));
  EXPECT_EQ(evaluate(view, "(() => { const i = document.querySelector('dialog.sheet img'); return `${i.naturalWidth}x${i.naturalHeight}`; })()"), "960x720") << "enlarged to fill the preview box";
  desktop::harness::await_json(view, "await document.querySelector('dialog.sheet img').decode(); return 1;");
  // The picture as the page shows it: the copied colour, opaque.
  EXPECT_EQ(evaluate(view, "(() => { const c = document.createElement('canvas'); c.width = 960; c.height = 720; const g = c.getContext('2d'); "
                           "g.drawImage(document.querySelector('dialog.sheet img'), 0, 0); return [...g.getImageData(480, 360, 1, 1).data].join(); })()"),
            "129,68,194,255");
  // A decoded picture reaches the window's surface some frames later.
  desktop::harness::await_json(view, "for (let i = 0; i < 30; i++) await new Promise(r => requestAnimationFrame(r)); return 1;");
  screenshot(main, "main-window-compose-sheet");

  evaluate(view, "(document.querySelector('dialog.sheet [data-send]').click(), '')");
  ASSERT_TRUE(run_until([&] { return evaluate(view, "document.getElementById('toast').textContent") == "Queued for Ada"; }));
  ASSERT_TRUE(run_until([] { return staging_folders().size() == 1; }));
  const auto folder = staging_folders().front();
  EXPECT_TRUE(std::filesystem::exists(folder / "Clipboard.png"));
  {
    auto core = a.get<model::Core>();
    auto locked = core->lock();
    ASSERT_EQ(locked->jobs.size(), 1u);
    // The marker that keeps the folder from the sweep names the job.
    std::ifstream marker(folder / sharing::MARKER_NAME, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), locked->jobs[0].id());
  }

  // A second paste opens the sheet again; another window taking the focus closes it, and the
  // draft is gone with it.
  acts().previews.clear();
  evaluate(view, "(document.body.focus(), '')");
  ASSERT_EQ(testing::run_program({"xdotool", "key", "ctrl+v"}).status, 0);
  ASSERT_TRUE(run_until([&] { return evaluate(view, "String(document.querySelector('dialog.sheet[open]') !== null)") == "true"; }));
  ASSERT_TRUE(run_until([] { return !acts().previews.empty(); }));
  const std::string token = acts().previews.front().value("token", "");
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "Another program");
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  EXPECT_TRUE(run_until([&] { return evaluate(view, "String(document.querySelector('dialog') === null)") == "true"; }));
  const std::string late = desktop::harness::await_json(
      view, "return await window.ostrelNative.invoke('clipboard_decide', {peer: '" + std::string(FRIEND_ID) +
                "', token: '" + token + "', send: true}).then(() => 'sent', (e) => String(e));");
  EXPECT_EQ(late, "\"Paste again to preview.\"");
  gtk_widget_destroy(other);
}

}  // namespace
}  // namespace ostrel::shell
