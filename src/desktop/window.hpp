#pragma once
// A window of the application: a GTK window holding one WebKitWebView, which has its own
// WebKitUserContentManager and shows a page of the application's page scheme.
//
// Owned by the App, which creates windows from a WindowConfig and finds them by label. Main
// thread only: every member asserts it. The GTK and WebKit handles are lent for the desktop
// layer's own use (the command bridge, tests) and live as long as the Window.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/placement.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace ostrel::desktop {

namespace detail {
class ViewLink;
}

struct Rgba {
  std::uint8_t red = 255, green = 255, blue = 255, alpha = 255;
};

// What a window is created with. Sizes are logical pixels of its inner area.
struct WindowConfig {
  std::string label;  // "main", "chat-<id>", "widget-<id>"
  std::string page;   // the page's path below the scheme's root: "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool visible = true;  // shown when created
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool centered = false;  // centred on the screen when created
  Rgba background;        // shown before the page paints
};

struct WindowEvent {
  enum class Kind {
    CloseRequested,
    FocusGained,
    FocusLost,
    Destroyed,
    // Files dragged from another program over the window's view, and dropped on it.
    DragEntered,
    DragOver,
    Dropped,
    DragLeft,
  };
  explicit WindowEvent(Kind k) : kind(k) {}
  Kind kind;
  // For CloseRequested: set by a handler to keep the window open.
  bool prevent_close = false;
  // For DragEntered and Dropped: one path per dragged item, in order. An item that is not a local
  // file gives an empty path, which is not absolute.
  std::vector<std::filesystem::path> paths;
  // For the drag events but DragLeft: the pointer in the view, in physical pixels.
  Point position;
};

class Window {
 public:
  // Builds the window and starts loading its page, after `before_load` has prepared it; shown at
  // once only when `config.visible`.
  Window(WebKitWebContext* context, const WindowConfig& config,
         const std::function<void(Window&)>& before_load = {});
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const { return view_; }

  void show();
  void hide();
  // Raises the window and gives it the keyboard focus.
  void focus();
  void unminimize();
  bool is_visible() const;
  bool is_minimized() const;
  bool has_focus() const;
  void minimize();
  void set_always_on_top(bool on);
  // Starts moving the window with the pointer, from the mouse button press the view last had;
  // false when no button is held on the view any more (the press ended before the page asked).
  bool start_dragging();
  // Asks to close the window as its close button does: the event handler sees CloseRequested
  // and may prevent it. True when nothing prevented it; the caller then closes the window.
  bool request_close();

  // The command bridge's end of this window's view (desktop layer only); released before the
  // view goes.
  void keep_bridge_link(std::shared_ptr<detail::ViewLink> link) { link_ = std::move(link); }
  detail::ViewLink* bridge_link() const { return link_.get(); }

  // Replaces the handler of this window's events (close request, focus, destruction, drops).
  void set_event_handler(std::function<void(WindowEvent&)> handler);
  // The App's handler of every window's events, run after the window's own.
  void set_app_handler(std::function<void(Window&, WindowEvent&)> handler);

 private:
  static int on_delete(GtkWidget*, void*, Window* self);
  static int on_focus_in(GtkWidget*, void*, Window* self);
  static int on_focus_out(GtkWidget*, void*, Window* self);
  static void on_realize(GtkWidget*, Window* self);
  static int on_button(GtkWidget*, void* event, Window* self);
  void dispatch(WindowEvent& event);

  std::string label_;
  bool maximizable_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void(WindowEvent&)> handler_;
  std::function<void(Window&, WindowEvent&)> app_handler_;
  std::shared_ptr<detail::ViewLink> link_;
  struct Press {
    unsigned button = 0;
    int root_x = 0, root_y = 0;
    std::uint32_t time = 0;
  };
  std::optional<Press> held_;  // the button press on the view, until its release
};

}  // namespace ostrel::desktop
