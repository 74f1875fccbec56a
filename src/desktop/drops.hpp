#pragma once
// Files dragged from another program onto a window's view: the desktop layer's side of drag and
// drop. Internal to the desktop layer; the rest sees the drops as window events.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "desktop/window.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace ostrel::desktop {
class App;
}

namespace ostrel::desktop::detail {

// The paths of a "text/uri-list" as dropped, one per URI in order. Only a local file counts: a
// "file" URI with no host or "localhost"; anything else (another scheme or host, a name that does
// not decode or holds NUL) gives an empty path, which is not absolute.
std::vector<std::filesystem::path> paths_of_uri_list(std::string_view uri_list);

// Watches `view` for drags of files from other programs and reports each as the window events
// DragEntered (with the paths), DragOver, Dropped (with the paths) and DragLeft through `report`.
// Drags that start in the page itself are left to the view. Until unwatch_drops.
void watch_drops(WebKitWebView* view, std::function<void(WindowEvent&)> report);
void unwatch_drops(WebKitWebView* view);

// The page's side of a drag event of `window`: "ostrel:drag-drop" to the window's own label,
// {"type": "enter"|"over"|"drop"|"leave", "paths": [...], "position": {"x", "y"}}, with only the
// local paths. Other events send nothing; a failed send is ignored.
void send_drag_to_page(App& app, const Window& window, const WindowEvent& event);

}  // namespace ostrel::desktop::detail
