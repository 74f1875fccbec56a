#pragma once
// Where a window opens next to the tray, and the arithmetic behind it.
//
// Every position and size here is in physical pixels of the screen. The pure functions may be
// called from any thread; the rest works on real windows and runs on the main thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel::desktop {

class App;
class Window;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A monitor's work area: the part of the screen no taskbar or dock covers.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The gap between a placed window and the work area's edges: 10 logical pixels.
inline constexpr double EDGE_GAP = 10.0;

// The top-left corner for a window of `width` × `height` next to `anchor` (the tray's place):
// against the left or right edge when the anchor lies beside the work area (a taskbar on that
// side), else centred on it horizontally against the nearer of the top and bottom edges; the
// bottom-right corner without an anchor. The window stays `margin` inside the work area, less
// when it is nearly as large. Computed with 64-bit intermediates and clamped to 32 bits.
Point near_tray_position(const WorkArea& work, std::uint32_t width, std::uint32_t height,
                         std::optional<Point> anchor, std::int32_t margin);

// What placing a window does: move it to (x, y) and, only when `shrink` holds, resize it to
// width × height.
struct Placement {
  Point position;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool shrink = false;
};

// The placement of a window whose outer size is `outer_width` × `outer_height` at
// `window_scale`, on a monitor with `work` at `monitor_scale`: the size rescaled to the
// monitor's scale and cut to the work area, with a gap of EDGE_GAP logical pixels.
Placement plan_placement(const WorkArea& work, double monitor_scale, std::uint32_t outer_width,
                         std::uint32_t outer_height, double window_scale, std::optional<Point> anchor);

// ---------------------------------------------------------------------------------------------
// Real windows; main thread only, except where a function says otherwise. GTK's window and
// monitor queries cannot fail: a missing answer counts as none (no monitor, no frame yet).

// Moves `window` next to `anchor`, or next to the tray when there is none: a status notifier
// item has no rectangle, so the last point the desktop reported a click of the tray icon at
// stands in for it. The monitor is the one holding the anchor, else the window's own, else the
// primary one; without any the window stays where it is. A window larger than that monitor's
// work area is shrunk to it; one that fits is only moved.
void place_main_window(App& app, Window& window, std::optional<Point> anchor);

// Restores a minimized window and places it, or gives a shown one the focus, or places and
// shows a hidden one; then focuses it.
void show_window(App& app, Window& window, std::optional<Point> anchor);
// show_window on the window `label` with no anchor; nothing when it does not exist.
void show_main_window(App& app, std::string_view label);

// The attention text: "<title> · <body>" as clip_tooltip makes it, at most this long.
inline constexpr std::size_t ATTENTION_LIMIT = 62;

// The attention text of `title` and `body`.
std::string attention_text(std::string_view title, std::string_view body);

// What an attention request shows, for a window that does not have the focus: the tray's
// tooltip becomes `text` and its status NeedsAttention; a hidden window is placed beside the
// tray and shown without taking the keyboard focus from what the user is doing; the window asks
// for attention with the urgency hint.
void show_attention(App& app, Window& window, std::string text);

// Undoes draw_attention when the user has come to the window: clears its urgency hint, the
// tray's NeedsAttention and puts `tooltip` back.
void end_attention(App& app, Window& window, std::string tooltip);

// `text` without control characters (U+0000..U+001F, U+007F..U+009F), cut to its first `limit`
// scalar values. Bytes that are not UTF-8 count as U+FFFD.
std::string clip_tooltip(std::string_view text, std::size_t limit);

}  // namespace ostrel::desktop
