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

// `text` without control characters (U+0000..U+001F, U+007F..U+009F), cut to its first `limit`
// scalar values. Bytes that are not UTF-8 count as U+FFFD.
std::string clip_tooltip(std::string_view text, std::size_t limit);

}  // namespace ostrel::desktop
