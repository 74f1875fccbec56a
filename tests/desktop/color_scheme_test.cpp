// Following the desktop's colour scheme: the choice as a table, and the portal against a fake one
// (python3-dbusmock on the private session bus) with a real page. Run inside
// tests/support/desktop_session.py.

#include "desktop/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "page_harness.hpp"

namespace ostrel::desktop {
namespace {

using harness::evaluate;
using harness::run_until;

TEST(ColorSchemeTest, thePortalDecidesWhenItStatesAPreference) {
  struct Case {
    std::optional<std::uint32_t> portal;
    bool theme;
    bool dark;
  };
  const Case cases[] = {
      {std::nullopt, false, false},  // no portal: the theme's setting
      {std::nullopt, true, true},
      {0, true, true},  // no preference: the theme's setting
      {0, false, false},
      {1, false, true},  // prefers dark
      {2, true, false},  // prefers light
      {7, true, true},   // a value this program does not know counts as no preference
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefers_dark(c.portal, c.theme), c.dark) << (c.portal ? std::to_string(*c.portal) : "none") << " " << c.theme;
  }
}

GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS = "org.freedesktop.portal.Settings";

// The Settings portal as python3-dbusmock stands it in, answering "color-scheme" with `scheme`.
// Without `read_one` it answers only Read, as portals before ReadOne did.
class FakePortal {
 public:
  FakePortal(std::uint32_t scheme, bool read_one) : read_one_(read_one) {
    GError* error = nullptr;
    process_ = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, "/usr/bin/python3", "-m", "dbusmock", PORTAL, PORTAL_PATH,
                                SETTINGS, nullptr);
    EXPECT_NE(process_, nullptr) << (error ? error->message : "");
    EXPECT_TRUE(run_until([] { return has_owner(); }));
    answer(scheme);
  }
  ~FakePortal() {
    g_subprocess_force_exit(process_);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
    run_until([] { return !has_owner(); });
  }

  // Answers `scheme` from now on and says so with SettingChanged, as the portal does.
  void change(std::uint32_t scheme, const char* name_space = "org.freedesktop.appearance",
              const char* key = "color-scheme") {
    answer(scheme);
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_string(name_space));
    g_variant_builder_add(&args, "v", g_variant_new_string(key));
    g_variant_builder_add(&args, "v", g_variant_new_variant(g_variant_new_uint32(scheme)));
    mock("EmitSignal", g_variant_new("(sssav)", SETTINGS, "SettingChanged", "ssv", &args));
  }

  static bool has_owner() {
    GVariant* reply = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", PORTAL),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    return owned;
  }

 private:
  void answer(std::uint32_t scheme) {
    const std::string value = "ret = dbus.UInt32(" + std::to_string(scheme) + ", variant_level=1)";
    if (read_one_) mock("AddMethod", g_variant_new("(sssss)", SETTINGS, "ReadOne", "ss", "v", value.c_str()));
    // Read wraps the value in one more variant.
    const std::string wrapped = "ret = dbus.UInt32(" + std::to_string(scheme) + ", variant_level=2)";
    mock("AddMethod", g_variant_new("(sssss)", SETTINGS, "Read", "ss", "v", wrapped.c_str()));
  }

  static void mock(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session_bus(), PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Mock", method,
                                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
  }

  bool read_one_;
  GSubprocess* process_ = nullptr;
};

bool gtk_prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

void set_theme_prefers_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
}

// Waits until every call made on the session bus before this one has had its answer handled.
void settle_bus() {
  bool done = false;
  g_dbus_connection_call(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer data) {
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                           if (reply) g_variant_unref(reply);
                           *static_cast<bool*>(data) = true;
                         },
                         &done);
  EXPECT_TRUE(run_until([&] { return done; }));
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
}

constexpr const char* POLICY = "default-src 'self'; script-src 'self'; object-src 'none'";
constexpr const char* PAGE_IS_DARK = "String(matchMedia('(prefers-color-scheme: dark)').matches)";

// The App follows the portal from its start; its pages see each change without a reload.
TEST(ColorSchemeTest, openPagesFollowThePortalWithoutAReload) {
  auto portal = std::make_unique<FakePortal>(1, true);
  auto made = App::init(harness::fixture_pages(POLICY));
  ASSERT_TRUE(made) << made.error().message;
  App& app = **made;
  Window& window = harness::open_page(app, "main", "index.html");
  WebKitWebView* view = window.web_view();
  EXPECT_TRUE(run_until([&] { return evaluate(view, PAGE_IS_DARK) == "true"; }));
  evaluate(view, "window.stayed = true");

  portal->change(2);
  EXPECT_TRUE(run_until([&] { return evaluate(view, PAGE_IS_DARK) == "false"; }));
  // Another key of the namespace, or another namespace, changes nothing.
  portal->change(1, "org.freedesktop.appearance", "accent-color");
  portal->change(1, "org.gnome.desktop.interface", "color-scheme");
  settle_bus();
  EXPECT_FALSE(gtk_prefers_dark());
  portal->change(1);
  EXPECT_TRUE(run_until([&] { return evaluate(view, PAGE_IS_DARK) == "true"; }));
  // No preference: the theme's own setting, light here, as it was at the start.
  portal->change(0);
  EXPECT_TRUE(run_until([&] { return evaluate(view, PAGE_IS_DARK) == "false"; }));
  EXPECT_EQ(evaluate(view, "String(window.stayed)"), "true");
  app.close_window("main");
  portal.reset();

  // A portal from before ReadOne is read with Read.
  portal = std::make_unique<FakePortal>(1, false);
  {
    SchemeFollower follower;
    EXPECT_TRUE(run_until([] { return gtk_prefers_dark(); }));
  }
  portal.reset();

  // Without a portal the theme's setting holds, whichever it is.
  for (const bool theme : {true, false}) {
    set_theme_prefers_dark(theme);
    SchemeFollower follower;
    settle_bus();
    EXPECT_EQ(gtk_prefers_dark(), theme);
  }
}

}  // namespace
}  // namespace ostrel::desktop
