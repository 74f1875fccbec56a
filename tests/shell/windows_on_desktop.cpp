// The shell's window handling against real GTK windows, a real window manager and the tray on a
// private bus: run inside tests/support/desktop_session.py. Attention requests, what focusing the
// main window undoes, and files dragged from another program onto it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/native_drop.hpp"
#include "desktop/app.hpp"
#include "desktop/assets.hpp"
#include "desktop/page_harness.hpp"
#include "desktop/placement.hpp"
#include "shell/access.hpp"
#include "shell/context.hpp"
#include "shell/main_window.hpp"
#include "shell/drag_helper.hpp"
#include "shell/window_events.hpp"
#include "support/main_loop.hpp"

// Last: Xlib's macros ("None", "Status") would rename names in the headers above.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#undef Status

namespace ostrel::shell {
namespace {

desktop::PageSource fixture_pages() {
  return desktop::PageSource{
      .read = [](std::string_view path) { return desktop::read_asset(desktop::embedded_assets(), path); },
      .script_sources = [](std::string_view) { return std::vector<std::string>{}; },
      .policy = "default-src 'self'",
  };
}

template <class F>
bool run_until(F done) {
  return testing::run_main_loop_until(done);
}

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The window that has the keyboard focus, as the X server says.
::Window x_focus() {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(x_display(), &focus, &revert);
  return focus;
}

::Window xid(desktop::Window& window) {
  return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window.gtk_window())));
}

// The CARDINAL or WINDOW values of a property.
std::vector<unsigned long> x_property(::Window window, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(x_display(), window, XInternAtom(x_display(), name, False), 0, 1024, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    values.assign(longs, longs + count);
    XFree(data);
  }
  return values;
}

// The window manager lists the window among those it manages: it has decided where the focus goes.
bool managed(::Window window) {
  const auto clients = x_property(DefaultRootWindow(x_display()), "_NET_CLIENT_LIST", XA_WINDOW);
  return std::find(clients.begin(), clients.end(), window) != clients.end();
}

// A property of our own tray item, read over the bus as a host reads it.
std::string tray_property(const char* name) {
  static GDBusConnection* host = [] {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return c;
  }();
  struct Answer {
    bool done = false;
    std::string text;
  } answer;
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  g_dbus_connection_call(
      host, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Answer*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            a->text = g_variant_get_string(value, nullptr);
          } else {
            const char* text = nullptr;
            g_variant_get_child(value, 2, "&s", &text);  // the tooltip's title
            a->text = text;
          }
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        a->done = true;
      },
      &answer);
  EXPECT_TRUE(run_until([&] { return answer.done; }));
  return answer.text;
}

class WindowsOnDesktop : public ::testing::Test {
 public:
  // One App and tray for the whole process, as GTK starts once.
  static desktop::App& app() {
    static std::unique_ptr<desktop::App> made = [] {
      auto result = desktop::App::init(fixture_pages());
      if (!result) throw std::runtime_error(result.error().message);
      desktop::App& app = **result;
      desktop::WindowConfig main = generate_context(desktop::embedded_assets()).main_window;
      main.page = "index.html";
      if (!app.create_window(main)) throw std::runtime_error("no main window");
      desktop::WindowConfig other;
      other.label = "other";
      other.page = "index.html";
      other.title = "Other";
      if (!app.create_window(other)) throw std::runtime_error("no other window");
      if (auto tray = setup_tray(app); !tray) throw std::runtime_error(tray.error().describe());
      // As the program does: the pages may listen to events (the drops' page events among them).
      serve_window_operations(app, AccessTable::standard(), "1.0.0");
      app.manage(std::make_shared<app::NativeDrop>());
      app.set_window_event_hook(
          [&app](desktop::Window& window, desktop::WindowEvent& event) { on_window_event(app, window, event); });
      return std::move(*result);
    }();
    return *made;
  }

  desktop::Window& main() { return *app().window(MAIN_WINDOW); }
  desktop::Window& other() { return *app().window("other"); }

  // The other window has the focus and the main window is hidden.
  void focus_elsewhere() {
    main().hide();
    other().focus();
    ASSERT_TRUE(run_until([&] { return other().has_focus() && x_focus() == xid(other()); }));
  }
};

// (That a focused main window is left alone is the focus check in draw_attention, tested with a
// recording application.)
TEST_F(WindowsOnDesktop, attentionShowsTheWindowWithoutTheFocusUntilTheUserComesToIt) {
  focus_elsewhere();
  // A peer's name may hold markup; the host shows the tooltip as markup.
  desktop::show_attention(app(), main(), desktop::attention_text("Ana & <Bo>", "sent you\n a file"));
  ASSERT_TRUE(run_until([&] { return main().is_visible() && managed(xid(main())); }));
  // Shown with a user time of 0, which tells the window manager not to give it the focus.
  EXPECT_EQ(x_property(xid(main()), "_NET_WM_USER_TIME", XA_CARDINAL), std::vector<unsigned long>{0});
  gdk_display_sync(gdk_display_get_default());
  EXPECT_EQ(x_focus(), xid(other()));
  EXPECT_FALSE(main().has_focus());
  EXPECT_TRUE(gtk_window_get_urgency_hint(main().gtk_window()));
  EXPECT_EQ(tray_property("ToolTip"), "Ana &amp; &lt;Bo&gt; \u00B7 sent you a file");
  EXPECT_EQ(tray_property("Status"), "NeedsAttention");

  main().focus();
  ASSERT_TRUE(run_until([&] { return main().has_focus(); }));
  EXPECT_FALSE(gtk_window_get_urgency_hint(main().gtk_window()));
  EXPECT_EQ(tray_property("ToolTip"), "Ostrel");
  EXPECT_EQ(tray_property("Status"), "Active");
}

std::optional<app::Paths> remembered() {
  auto slot = WindowsOnDesktop::app().get<app::NativeDrop>();
  std::lock_guard lock(slot->mutex);
  if (!slot->pending) return std::nullopt;
  return slot->pending->paths;
}

TEST_F(WindowsOnDesktop, filesDroppedOnTheMainWindowAreRememberedForThePage) {
  desktop::show_main_window(app(), MAIN_WINDOW);
  ASSERT_TRUE(run_until([&] { return main().is_visible() && managed(xid(main())); }));
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main().gtk_window())), &x, &y);
  const desktop::Point centre{x + gtk_widget_get_allocated_width(GTK_WIDGET(main().gtk_window())) / 2,
                              y + gtk_widget_get_allocated_height(GTK_WIDGET(main().gtk_window())) / 2};
  // The page keeps what it hears.
  WebKitWebView* view = main().web_view();
  ASSERT_TRUE(run_until([&] { return desktop::harness::evaluate(view, "typeof window.ostrelNative") == "object"; }));
  desktop::harness::evaluate(view, "window.drops = []; ostrelNative.listen('ostrel:drag-drop', e => drops.push(e.payload)); 1");
  struct Case {
    const char* what;
    std::vector<std::string> uris;
    std::optional<app::Paths> remembered;
    std::string page_paths;  // the paths of the page's "drop", as JSON
  };
  const Case cases[] = {
      {"names with spaces, \"%\", \"#\" and non-ASCII letters",
       {"file:///tmp/ostrel%20drop/a%20b.txt", "file:///tmp/100%25.txt", "file:///tmp/%231.txt",
        "file://localhost/tmp/Zo%C3%AB.jpg"},
       app::Paths{"/tmp/ostrel drop/a b.txt", "/tmp/100%.txt", "/tmp/#1.txt", "/tmp/Zo\xC3\xAB.jpg"},
       "[\"/tmp/ostrel drop/a b.txt\",\"/tmp/100%.txt\",\"/tmp/#1.txt\",\"/tmp/Zo\xC3\xAB.jpg\"]"},
      // After the drop above: the slot is cleared, not kept.
      {"one sftp URI among local files", {"file:///tmp/a.txt", "sftp://host/b.txt"}, std::nullopt,
       R"(["/tmp/a.txt"])"},
  };
  for (const auto& c : cases) {
    testing::DragSource source(60, 60, c.uris);
    testing::drag({120, 120}, centre);
    EXPECT_EQ(source.next_line(), "ended") << c.what;
    EXPECT_EQ(remembered(), c.remembered) << c.what;
    // The page heard the drag enter first and the drop with its paths.
    ASSERT_TRUE(run_until([&] { return desktop::harness::evaluate(view, "drops.some(d => d.type == 'drop')") == "true"; }));
    EXPECT_EQ(desktop::harness::evaluate(view, "drops[0].type"), "enter") << c.what;
    EXPECT_EQ(desktop::harness::evaluate(view, "JSON.stringify(drops.find(d => d.type == 'drop').paths)"), c.page_paths)
        << c.what;
    desktop::harness::evaluate(view, "drops = []; 1");
  }
}

}  // namespace
}  // namespace ostrel::shell
