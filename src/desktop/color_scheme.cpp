/*
 * Keeps GTK's dark-theme setting in step with the desktop's colour-scheme preference, read over
 * D-Bus from the settings portal. Construction records the theme's own setting and asks for the
 * session bus; once that arrives, a signal subscription and a first read are started, and both
 * feed their values through the same decision. It all runs as callbacks on the main loop that hold
 * a plain pointer to the shared state, so the state's destructor must cancel or unsubscribe
 * whatever is still pending.
 */
#include "desktop/color_scheme.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cassert>
#include <string_view>

#include "desktop/main_thread.hpp"

namespace ostrel::desktop {

namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME = "color-scheme";
constexpr const char* PREFER_DARK = "gtk-application-prefer-dark-theme";

// The number inside a portal value. "Read" wraps the value in one more variant than "ReadOne".
std::optional<std::uint32_t> scheme_value(GVariant* value) {
  // Takes its own reference so that the loop can release each layer alike, leaving the caller's
  // untouched. A ReadOne answer arrives here as a bare uint32 and skips the loop; a Read answer is
  // a variant around it and takes one turn.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<std::uint32_t> number;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) number = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return number;
}

bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

// An empty optional equals neither scheme, so a missing value, like any other number, falls
// through to the theme's choice.
bool prefers_dark(std::optional<std::uint32_t> portal_value, bool theme_prefers_dark) {
  if (portal_value == static_cast<std::uint32_t>(ColorScheme::Dark)) return true;
  if (portal_value == static_cast<std::uint32_t>(ColorScheme::Light)) return false;
  return theme_prefers_dark;
}

struct SchemeFollower::State {
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  // Read once, before `apply` first writes the same property; read later, it could return our own
  // value instead of the theme's.
  gboolean theme_prefers_dark = FALSE;

  ~State() {
    // Calls still in flight now end with a cancelled error, which their callbacks check before
    // touching this object. The unsubscribe needs the bus, so it precedes the unref.
    g_cancellable_cancel(cancellable);
    if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (bus) g_object_unref(bus);
    g_object_unref(cancellable);
  }

  void apply(std::optional<std::uint32_t> portal_value) const {
    const gboolean dark = prefers_dark(portal_value, theme_prefers_dark);
    GtkSettings* settings = gtk_settings_get_default();
    gboolean now = FALSE;
    g_object_get(settings, PREFER_DARK, &now, nullptr);
    // Written only on a difference, so an unchanged scheme doesn't notify the setting's listeners
    // again.
    if (now != dark) g_object_set(settings, PREFER_DARK, dark, nullptr);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      // No session bus, or the follower is gone: the theme's setting holds.
      g_error_free(error);
      return;
    }
    // A follower that is gone cancelled the call, which then fails: here `data` is alive.
    static_cast<State*>(data)->start(bus);
  }

  void start(GDBusConnection* connection) {
    // Takes over the reference from g_bus_get_finish; the destructor releases it.
    bus = connection;
    // Listen first, so a change between the read and its answer is not lost. The bus delivers
    // only the signals of whoever owns the portal's name.
    subscription = g_dbus_connection_signal_subscribe(bus, PORTAL, SETTINGS, "SettingChanged", PORTAL_PATH, APPEARANCE,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_changed, this, nullptr);
    read("ReadOne");
  }

  void read(const char* method) {
    g_dbus_connection_call(bus, PORTAL, PORTAL_PATH, SETTINGS, method, g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                           std::string_view(method) == "ReadOne" ? on_read_one : on_read, this);
  }

  static void on_read_one(GObject* source, GAsyncResult* result, gpointer data) { answered(source, result, data, true); }
  static void on_read(GObject* source, GAsyncResult* result, gpointer data) { answered(source, result, data, false); }

  static void answered(GObject* source, GAsyncResult* result, gpointer data, bool first_try) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      // After a cancellation `data` may dangle, so this is settled before any use of it.
      // `first_try` limits the fallback to one: ReadOne, then Read, then nothing.
      const bool gone = cancelled(error);
      // Portals older than ReadOne answer only Read.
      const bool older = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      g_error_free(error);
      if (!gone && older && first_try) static_cast<State*>(data)->read("Read");
      return;  // no portal, or no such setting: the theme's setting holds
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    static_cast<State*>(data)->apply(scheme_value(value));
    g_variant_unref(value);
    g_variant_unref(reply);
  }

  static void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                         gpointer data) {
    // g_variant_get requires a matching type, so the shape is checked first. The two strings are
    // borrowed from `parameters`; only `value` is ours to release.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const char* name_space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    // The subscription matches on the namespace alone, so changes to its other keys arrive here
    // too.
    if (std::string_view(name_space) == APPEARANCE && std::string_view(key) == COLOR_SCHEME) {
      static_cast<State*>(data)->apply(scheme_value(value));
    }
    g_variant_unref(value);
  }
};

SchemeFollower::SchemeFollower() : state_(std::make_unique<State>()) {
  assert(on_main_thread());
  g_object_get(gtk_settings_get_default(), PREFER_DARK, &state_->theme_prefers_dark, nullptr);
  g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable, State::on_bus, state_.get());
}

SchemeFollower::~SchemeFollower() { assert(on_main_thread()); }

}  // namespace ostrel::desktop
