/*
 * Turns GTK's drag signals on a web view into window events, and window events into messages for
 * the page. The signal handlers share one DropWatch per view: the first motion asks for the URI
 * list, on_data receives it and reports DragEntered, and later motions report DragOver. A drop
 * asks for the list again, and on_data then reports Dropped. A leave is judged only in an idle
 * callback, because GTK sends one before a drop as well.
 */
#include "desktop/drops.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "desktop/bridge.hpp"


namespace ostrel::desktop::detail {
namespace {

constexpr const char* URI_LIST = "text/uri-list";
constexpr std::string_view DRAG_DROP_EVENT = "ostrel:drag-drop";

// Also strips the carriage return left on lines that end in CRLF. The result is a view into the
// caller's text, so it lives no longer than that.
std::string_view trim(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

std::filesystem::path local_path(std::string_view uri) {
  if (uri.find('\0') != std::string_view::npos) return {};
  const std::string text(uri);
  gchar* host = nullptr;
  gchar* name = g_filename_from_uri(text.c_str(), &host, nullptr);
  std::filesystem::path path;
  if (name != nullptr && (host == nullptr || *host == '\0' || std::string_view(host) == "localhost")) path = name;
  g_free(name);
  g_free(host);
  return path;
}

// One drag over the view, from its first motion to its drop or its leaving.
struct DropWatch {
  std::function<void(WindowEvent&)> report;
  Point position;
  bool asked = false;    // the paths were asked for
  bool entered = false;  // DragEntered went out
  bool dropping = false;
  // Id of the pending idle source, 0 when there is none.
  guint leave_check = 0;

  // The position is the last one a motion or drop stored, so DragLeft repeats the last place seen
  // over the view.
  void send(WindowEvent::Kind kind, std::vector<std::filesystem::path> paths = {}) {
    WindowEvent event(kind);
    event.paths = std::move(paths);
    event.position = position;
    report(event);
  }
  void reset() {
    asked = entered = dropping = false;
    if (leave_check != 0) g_source_remove(leave_check);
    leave_check = 0;
  }
  // The idle source holds a raw pointer to this object, so it has to go first.
  ~DropWatch() {
    if (leave_check != 0) g_source_remove(leave_check);
  }
};

// A drag of files from another program. Drags that start in this process (a link or an image
// dragged inside a page) stay the view's own.
bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string(URI_LIST);
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  }
  return false;
}

// GTK counts in logical pixels: at scale factor 2, (100, 40) becomes (200, 80).
Point physical(GtkWidget* view, int x, int y) {
  const int scale = gtk_widget_get_scale_factor(view);
  return {x * scale, y * scale};
}

// Returns before the data is there; it arrives later through "drag-data-received", in on_data.
void ask_for_paths(GtkWidget* view, GdkDragContext* context, guint time) {
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string(URI_LIST), time);
}

gboolean on_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, DropWatch* watch) {
  if (!is_file_drag(context)) return FALSE;
  watch->position = physical(view, x, y);
  // A motion shows that the drag is still over the view, so a pending leave no longer counts.
  if (watch->leave_check != 0) {
    g_source_remove(watch->leave_check);
    watch->leave_check = 0;
  }
  // Asked once per drag. Motions that come before the answer send nothing, so DragOver never
  // precedes DragEntered.
  if (!watch->asked) {
    watch->asked = true;
    ask_for_paths(view, context, time);
  } else if (watch->entered) {
    watch->send(WindowEvent::Kind::DragOver);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, DropWatch* watch) {
  if (!is_file_drag(context)) return FALSE;
  watch->position = physical(view, x, y);
  // Set before asking: on_data uses it to tell a drop from an entry, and the idle check to leave
  // the state alone.
  watch->dropping = true;
  ask_for_paths(view, context, time);
  return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
             DropWatch* watch) {
  if (!is_file_drag(context)) return;
  // Keeps the view's own handler from acting on data that was requested here.
  g_signal_stop_emission_by_name(view, "drag-data-received");
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  // A failed transfer has a negative length and counts as an empty list; the event still goes out,
  // without paths.
  auto paths = paths_of_uri_list(
      length > 0 ? std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)) : "");
  if (watch->dropping) {
    // The FALSE tells the source not to delete its data: the drop is a copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
    watch->send(WindowEvent::Kind::Dropped, std::move(paths));
    watch->reset();
  } else if (!watch->entered) {
    watch->entered = true;
    watch->send(WindowEvent::Kind::DragEntered, std::move(paths));
  }
}

void on_leave(GtkWidget* view, GdkDragContext* context, guint, DropWatch* watch) {
  if (!is_file_drag(context)) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  // GTK also says the drag left just before it drops: look again once this event is handled.
  if (watch->leave_check != 0) return;
  watch->leave_check = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* w = static_cast<DropWatch*>(data);
        // Cleared first, since returning G_SOURCE_REMOVE already ends this source and reset()
        // would try to remove it again.
        w->leave_check = 0;
        if (w->dropping) return G_SOURCE_REMOVE;
        // A drag that left before its paths arrived was never announced, so its leaving is not
        // either.
        if (w->entered) w->send(WindowEvent::Kind::DragLeft);
        w->reset();
        return G_SOURCE_REMOVE;
      },
      watch);
}

}  // namespace

std::vector<std::filesystem::path> paths_of_uri_list(std::string_view uri_list) {
  std::vector<std::filesystem::path> paths;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    const std::string_view line = trim(uri_list.substr(0, end));
    uri_list = end == std::string_view::npos ? std::string_view{} : uri_list.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;  // comments are allowed in the list
    paths.push_back(local_path(line));
  }
  return paths;
}

constexpr const char* WATCH_KEY = "ostrel-drop-watch";

void watch_drops(WebKitWebView* view, std::function<void(WindowEvent&)> report) {
  auto* watch = new DropWatch;
  watch->report = std::move(report);
  // The view owns the watch, while the handlers below hold it as a raw pointer. Watch a view once
  // until unwatch_drops, since setting this key again frees the earlier watch.
  g_object_set_data_full(G_OBJECT(view), WATCH_KEY, watch, [](gpointer data) { delete static_cast<DropWatch*>(data); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), watch);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), watch);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), watch);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), watch);
}

void unwatch_drops(WebKitWebView* view) {
  // The view may outlive its window in WebKit's hands: nothing may report to the window after.
  if (gpointer watch = g_object_get_data(G_OBJECT(view), WATCH_KEY)) {
    // Handlers are disconnected before the watch is freed. Clearing the key then deletes it, and
    // its destructor cancels a pending leave check. A second call finds no watch and does nothing.
    g_signal_handlers_disconnect_by_data(view, watch);
    g_object_set_data(G_OBJECT(view), WATCH_KEY, nullptr);
  }
}

void send_drag_to_page(App& app, const Window& window, const WindowEvent& event) {
  const char* type = nullptr;
  switch (event.kind) {
    case WindowEvent::Kind::DragEntered: type = "enter"; break;
    case WindowEvent::Kind::DragOver: type = "over"; break;
    case WindowEvent::Kind::Dropped: type = "drop"; break;
    case WindowEvent::Kind::DragLeft: type = "leave"; break;
    default: return;
  }
  json::Json paths = json::Json::array();
  for (const auto& path : event.paths) {
    // The event keeps an empty entry for each URI that is not a local file, so the page's list can
    // be shorter: "/a" and an empty path are sent as ["/a"].
    if (!path.empty()) paths.push_back(path.string());
  }
  json::Json payload = json::Json::object();
  payload["type"] = type;
  payload["paths"] = std::move(paths);
  payload["position"] = json::Json::object({{"x", event.position.x}, {"y", event.position.y}});
  try {
    (void)emit_to(app, window.label(), DRAG_DROP_EVENT, payload);
  } catch (...) {
    // The page misses this event; the native one went out already.
  }
}

}  // namespace ostrel::desktop::detail
