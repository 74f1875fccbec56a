/*
 * Shows a tray icon by exporting a StatusNotifierItem object on the session bus and announcing its
 * bus name to the watcher. create exports the object, takes a name, builds the menu and only then
 * looks for a watcher, so the item is complete before a tray hears of it. Hosts read the
 * properties from State and learn of changes through signals; their clicks arrive as method calls,
 * which State passes to the handlers. State is the user data of these callbacks, so it must keep
 * one address, and its destructor withdraws what create set up.
 */
#include "desktop/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <utility>

#include "desktop/main_thread.hpp"

namespace ostrel::desktop {
namespace {

constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description, so names and types here
// must agree with State::property and State::call. A property added here without a branch there
// would be answered with an empty string.
constexpr const char* ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// pixmaps reads four bytes at a time without a check of its own, so images must pass here first. A
// 2 × 3 image needs 24 bytes. The cast makes the product size_t from the start, so it is not
// computed in int.
Status check_image(const TrayImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return fail("The tray icon image has no pixels or the wrong number of bytes.", ErrorKind::Invalid);
  }
  return {};
}

const char* status_name(TrayStatus status) {
  return status == TrayStatus::NeedsAttention ? "NeedsAttention" : "Active";
}

// An array without children cannot show its element type, so the type is passed explicitly.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The item protocol carries ARGB32 pixels in network byte order: A, R, G, B for each pixel.
GVariant* pixmaps(const TrayImage& image) {
  // A pixel stored as 10 20 30 FF (R, G, B, A) goes out as FF 10 20 30.
  std::vector<std::uint8_t> argb(image.rgba.size());
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  // Copies the pixels, so `argb` may go when the function returns. The floating reference passes
  // to the tuple, and the tuple's to the array.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* pixmap = g_variant_new("(ii@ay)", image.width, image.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
}

// Hosts render the tooltip's text as markup; the text may hold names chosen by others.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Looks at each input character once, so the ampersands written here are not escaped again.
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The pointer's position in screen pixels.
Point pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // GDK reports scaled units: at scale 2, (300, 20) becomes (600, 40), the unit that Point and the
  // placement code use.
  const int scale = gdk_window_get_scale_factor(gdk_screen_get_root_window(gdk_screen_get_default()));
  return {x * scale, y * scale};
}

// Takes ownership of `error`: the message is copied, then the error is freed, so callers must not
// use it afterwards. Null is accepted.
std::string describe(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

struct Tray::State {
  TrayConfig config;
  TrayHandlers handlers;
  TrayStatus status = TrayStatus::Active;
  // Empty until the first Activate or ContextMenu call; window placement falls back on it as its
  // anchor.
  std::optional<Point> last_click;

  // Null, 0 or an empty name in the members below means not acquired yet. The destructor tests
  // each, so create can return early at any step and still have the earlier ones undone.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* introspection = nullptr;
  guint object_id = 0;
  guint watch_id = 0;
  std::string bus_name;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  GtkWidget* popup = nullptr;
  // Passed to the registration call alone, the one whose late reply would otherwise reach a State
  // that no longer exists.
  GCancellable* cancellable = g_cancellable_new();
  bool said_no_watcher = false;

  ~State() {
    // Cancelling makes a pending on_registered finish with G_IO_ERROR_CANCELLED, which it
    // recognises without touching State.
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    // Unregistering the object and releasing the name still use the connection, so its reference
    // is dropped last.
    if (!bus_name.empty()) release_name();
    if (popup != nullptr) {
      // Destroying takes the menu apart; the unref then returns the reference popup_menu took.
      gtk_widget_destroy(popup);
      g_object_unref(popup);
    }
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (menu_root != nullptr) g_object_unref(menu_root);
    if (introspection != nullptr) g_dbus_node_info_unref(introspection);
    if (bus != nullptr) g_object_unref(bus);
  }

  // Without a destination the signal goes to every listener. A failure is only reported on stderr:
  // the new value is already stored, and a host that reads the property later still gets it.
  void emit(const char* signal, GVariant* parameters = nullptr) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus, nullptr, ITEM_PATH, ITEM_INTERFACE, signal, parameters, &error)) {
      std::fprintf(stderr, "%s: the tray could not send %s: %s\n", config.title.c_str(), signal,
                   describe(error).c_str());
    }
  }

  // Returns a floating reference, which GDBus takes over. Values are built from the current state
  // on every read, so nothing is cached that a setter would have to refresh.
  GVariant* property(std::string_view name) {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(config.id.c_str());
    if (name == "Title") return g_variant_new_string(config.title.c_str());
    if (name == "Status") return g_variant_new_string(status_name(status));
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(config.icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "ToolTip") {
      // The fields are icon name, icon pixmaps, title and description. The tooltip goes out as the
      // title, and the others stay empty.
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), escape_markup(config.tooltip).c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(MENU_PATH);
    // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName: the icon
    // is always the pixmap.
    return g_variant_new_string("");
  }

  void call(std::string_view method, GVariant* parameters) {
    if (method != "Activate" && method != "ContextMenu") return;
    Point at;
    g_variant_get(parameters, "(ii)", &at.x, &at.y);
    // A host that does not know the position sends (0, 0), so that point is replaced by the
    // pointer's place.
    if (at == Point{}) at = pointer_position();
    // Stored before the handlers run, because a handler that places a window without an anchor
    // reads it through Tray::last_click.
    last_click = at;
    if (method == "Activate" && handlers.on_activate) handlers.on_activate(at.x, at.y);
    if (method == "ContextMenu" && handlers.on_context_menu) handlers.on_context_menu(at.x, at.y);
    // SecondaryActivate (a middle click) and Scroll do nothing here.
  }

  // The process id and a running number keep names apart between processes and between trays of
  // one process, such as "org.kde.StatusNotifierItem-4321-1". The number also advances when the
  // request fails. The counter has no lock; create keeps it on the main thread.
  Status take_name() {
    static int items_in_process = 0;
    std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                       std::to_string(++items_in_process);
    GError* error = nullptr;
    // Waits for the reply, so that create can report a failure and the name is owned before a
    // watcher is given it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      return fail(Error("The tray icon could not take its bus name.").with_cause(describe(error)));
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // Because the request refuses to queue, a name held by someone else comes back as another
    // result code, with no D-Bus error.
    if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
      return fail("The tray icon could not take its bus name.");
    }
    // Stored only once it is owned, so the destructor never releases a name that was not obtained.
    bus_name = std::move(name);
    return {};
  }

  void release_name() {
    // No callback is given, so no reply is awaited. The flush sends the message out before the
    // connection can go away.
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  void build_menu() {
    menu_root = dbusmenu_menuitem_new();
    for (std::size_t i = 0; i < config.menu.size(); ++i) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, config.menu[i].label.c_str());
      // The entry's index travels inside the pointer value itself and needs no allocation. It
      // stays right only while config.menu keeps its order.
      g_object_set_data(G_OBJECT(item), "ostrel-entry", GSIZE_TO_POINTER(i));
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item), this);
      dbusmenu_menuitem_child_append(menu_root, item);
      // The root holds its own reference to the child, so this one is given back.
      g_object_unref(item);
    }
    menu_server = dbusmenu_server_new(MENU_PATH);
    dbusmenu_server_set_root(menu_server, menu_root);
  }

  // Clicks in the exported menu and in the local popup both end here, where the index becomes the
  // entry's id.
  void choose(std::size_t entry) {
    if (entry < config.menu.size() && handlers.on_menu) handlers.on_menu(config.menu[entry].id);
  }

  void register_with(const char* watcher_owner) {
    // Addressed to the owner that was just reported, not to the well-known name, so the call
    // reaches exactly that watcher. The reply arrives in on_registered.
    g_dbus_connection_call(bus, watcher_owner, WATCHER_PATH, WATCHER_INTERFACE, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           cancellable, on_registered, this);
  }

  void no_watcher() {
    // GLib reports a missing name at the start and again whenever its owner leaves; one message
    // per tray is enough.
    if (said_no_watcher) return;
    said_no_watcher = true;
    std::fprintf(stderr,
                 "%s: no system tray is running (no StatusNotifierWatcher on the session bus); "
                 "the tray icon appears when one starts.\n",
                 config.title.c_str());
  }

  static void on_menu_item(DbusmenuMenuitem* item, guint /*timestamp*/, gpointer self) {
    static_cast<State*>(self)->choose(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "ostrel-entry")));
  }

  static void on_popup_item(GtkMenuItem* item, gpointer self) {
    static_cast<State*>(self)->choose(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "ostrel-entry")));
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    // Must come before any use of `self`, which the destructor may already have freed by the time
    // a cancelled call is reported.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the tray is gone; `self` with it
    }
    auto* state = static_cast<State*>(self);
    std::fprintf(stderr, "%s: the system tray refused the tray icon: %s\n", state->config.title.c_str(),
                 describe(error).c_str());
  }

  // Runs for each new owner of the watcher's name, so the icon registers again after the desktop's
  // tray restarts.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    static_cast<State*>(self)->register_with(owner);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<State*>(self)->no_watcher();
  }

  // Returning the value gives up the invocation, which owns the parameters. The extra reference
  // keeps them alive for the handler and is dropped after it.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    // Answer first: a handler may open a menu or a window and run for a while.
    g_variant_ref(parameters);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    static_cast<State*>(self)->call(method, parameters);
    g_variant_unref(parameters);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer self) {
    return static_cast<State*>(self)->property(name);
  }
};

Result<std::unique_ptr<Tray>> Tray::create(TrayConfig config, TrayHandlers handlers) {
  assert(on_main_thread());
  // A bad image is refused before anything touches the bus.
  if (auto checked = check_image(config.icon); !checked) return std::unexpected(checked.error());
  auto state = std::make_unique<State>();
  state->config = std::move(config);
  state->handlers = std::move(handlers);

  GError* error = nullptr;
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (state->bus == nullptr) {
    return fail(Error("The tray icon needs a desktop session bus.").with_cause(describe(error)));
  }
  state->introspection = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  static const GDBusInterfaceVTable vtable = {State::on_method, State::on_get_property, nullptr, {}};
  // Host calls get the bare State pointer. It stays valid because the unique_ptr moves into the
  // Tray without moving the State, and the destructor unregisters the object.
  state->object_id = g_dbus_connection_register_object(state->bus, ITEM_PATH, state->introspection->interfaces[0],
                                                       &vtable, state.get(), nullptr, &error);
  if (state->object_id == 0) {
    return fail(Error("The tray icon could not be put on the session bus.").with_cause(describe(error)));
  }
  if (auto named = state->take_name(); !named) return std::unexpected(named.error());
  state->build_menu();
  // Comes last because on_watcher_appeared hands out bus_name, after which a host may ask for the
  // properties and the menu at once.
  state->watch_id = g_bus_watch_name_on_connection(state->bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   State::on_watcher_appeared, State::on_watcher_vanished,
                                                   state.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}
Tray::~Tray() = default;

const std::string& Tray::id() const { return state_->config.id; }

std::optional<Point> Tray::last_click() const {
  assert(on_main_thread());
  return state_->last_click;
}

void Tray::set_tooltip(std::string tooltip) {
  assert(on_main_thread());
  // Stored before the signal: NewToolTip carries no text, and hosts answer it by reading the
  // property.
  state_->config.tooltip = std::move(tooltip);
  state_->emit("NewToolTip");
}

void Tray::set_status(TrayStatus status) {
  assert(on_main_thread());
  state_->status = status;
  // Unlike the other change signals sent here, NewStatus carries the new value itself.
  state_->emit("NewStatus", g_variant_new("(s)", status_name(status)));
}

Status Tray::set_icon(TrayImage icon) {
  assert(on_main_thread());
  // On failure the old icon stays and no signal is sent.
  if (auto checked = check_image(icon); !checked) return checked;
  state_->config.icon = std::move(icon);
  state_->emit("NewIcon");
  return {};
}

void Tray::popup_menu(std::int32_t x, std::int32_t y) {
  assert(on_main_thread());
  // Built on the first call and reused after that.
  if (state_->popup == nullptr) {
    state_->popup = gtk_menu_new();
    // A new menu has only a floating reference. Sinking it makes State an owner, so the menu
    // outlives each closing until the destructor destroys it.
    g_object_ref_sink(state_->popup);
    for (std::size_t i = 0; i < state_->config.menu.size(); ++i) {
      GtkWidget* item = gtk_menu_item_new_with_label(state_->config.menu[i].label.c_str());
      g_object_set_data(G_OBJECT(item), "ostrel-entry", GSIZE_TO_POINTER(i));
      g_signal_connect(item, "activate", G_CALLBACK(State::on_popup_item), state_.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(state_->popup), item);
    }
    gtk_widget_show_all(state_->popup);
  }
  // The desktop gives the point in screen pixels; GTK places in its scaled units.
  GdkWindow* root = gdk_screen_get_root_window(gdk_screen_get_default());
  int scale = gdk_window_get_scale_factor(root);
  // At scale 2 the screen point (1510, 430) becomes (755, 215). GTK wants a rectangle, so the
  // point is made one unit wide and high.
  GdkRectangle point = {x / scale, y / scale, 1, 1};
  // Joining the two north-west corners puts the menu's top-left corner on the point; by default
  // GTK may shift the menu to keep it on the screen.
  gtk_menu_popup_at_rect(GTK_MENU(state_->popup), root, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         nullptr);
}

}  // namespace ostrel::desktop
