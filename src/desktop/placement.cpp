/*
 * Turns a monitor's work area, a window's size and an optional anchor point into a position, and
 * applies it to GTK windows. The arithmetic stays apart from GTK: plan_placement rescales the size
 * and asks near_tray_position for the corner, while place_main_window gathers the inputs in
 * physical pixels and turns the result back into GTK units. show_window and show_attention place a
 * hidden window before they show it, so that it appears where it will stay. The attention pair
 * also drives the tray's tooltip and status, and skips that part when the app has no tray.
 */
#include "desktop/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtk/gtk.h>

#include <cassert>
#include <string>

#include "base/text.hpp"
#include "desktop/app.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"

namespace ostrel::desktop {
namespace {

// round() with halves away from zero, saturated to [lo, hi]; not-a-number gives 0.
template <class T>
T round_saturated(double value) {
  // Every ordered comparison with not-a-number is false, so without this test it would pass both
  // bounds and reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // The bounds are compared as doubles before the cast, because casting a double outside T's range
  // is undefined. For an unsigned T, -3.2 rounds to -3 and gives 0.
  if (rounded <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(rounded);
}

std::int32_t to_int32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The gap towards one edge: half of what is left over, at most `margin`, never negative.
std::int64_t gap(std::int64_t room, std::int64_t size, std::int64_t margin) {
  // With room 1000 and margin 10, a size of 990 leaves a gap of 5, and a size of 1200 gives -100,
  // raised to 0.
  return std::max<std::int64_t>(0, std::min<std::int64_t>((room - size) / 2, margin));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Point near_tray_position(const WorkArea& work, std::uint32_t width, std::uint32_t height,
                         std::optional<Point> anchor, std::int32_t margin) {
  // 64 bits, because x + width can pass the 32-bit range.
  const std::int64_t left = work.x;
  const std::int64_t top = work.y;
  const std::int64_t right = left + work.width;
  const std::int64_t bottom = top + work.height;
  const std::int64_t w = width;
  const std::int64_t h = height;

  // Both starting values lie too far out on purpose; the clamps at the end pull them in. For a 400
  // × 600 window in a 1920 × 1040 area at (0, 0) with margin 10, (1720, 1040) becomes (1510, 430).
  std::int64_t cx = right - w / 2;
  std::int64_t cy = bottom;
  if (anchor) {
    const std::int64_t ax = anchor->x;
    const std::int64_t ay = anchor->y;
    // An anchor past the left or right edge counts as beside only at a height within the work
    // area. One off a corner falls through to the top-or-bottom case.
    const bool beside = top <= ay && ay < bottom;
    if (ax < left && beside) {
      cx = left;
      cy = ay - h / 2;
    } else if (ax >= right && beside) {
      cx = right;
      cy = ay - h / 2;
    } else {
      cx = ax - w / 2;
      // The middle of the area decides: with top 0 and height 1040, an anchor at y 1060 takes the
      // bottom edge and one at y -10 the top.
      cy = ay < top + static_cast<std::int64_t>(work.height) / 2 ? top : bottom;
    }
  }

  const std::int64_t mx = gap(work.width, w, margin);
  const std::int64_t my = gap(work.height, h, margin);
  // std::clamp needs its lower bound not above its upper one. For a window wider than the area the
  // gap is 0 and right - w falls below left, so the max makes both bounds left and the window's
  // left edge stays in view.
  const std::int64_t x = std::clamp(cx, left + mx, std::max(right - w - mx, left));
  const std::int64_t y = std::clamp(cy, top + my, std::max(bottom - h - my, top));
  return {to_int32(x), to_int32(y)};
}

// An 800 × 600 window at scale 1 going to a monitor at scale 2 counts as 1600 × 1200. In a work
// area 1920 × 1100 it is cut to 1600 × 1100 with `shrink` set, and the margin is 20.
Placement plan_placement(const WorkArea& work, double monitor_scale, std::uint32_t outer_width,
                         std::uint32_t outer_height, double window_scale, std::optional<Point> anchor) {
  // The window's size as it will be on the monitor it moves to.
  const auto width = round_saturated<std::uint32_t>(outer_width / window_scale * monitor_scale);
  const auto height = round_saturated<std::uint32_t>(outer_height / window_scale * monitor_scale);
  Placement placement;
  // Compared before the cut below, after which no size would exceed the area.
  placement.shrink = width > work.width || height > work.height;
  placement.width = std::min(width, work.width);
  placement.height = std::min(height, work.height);
  const auto margin = round_saturated<std::int32_t>(EDGE_GAP * monitor_scale);
  placement.position = near_tray_position(work, placement.width, placement.height, anchor, margin);
  return placement;
}

std::string clip_tooltip(std::string_view text, std::size_t limit) {
  // Repaired first, so that the limit counts decoded scalar values and the slices copied below
  // hold whole sequences.
  const std::string valid = base::to_valid_utf8(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < valid.size() && kept < limit;) {
    const std::size_t start = pos;
    const auto scalar = base::decode_next(valid, pos);
    if (!scalar) break;  // cannot happen after to_valid_utf8
    // A skipped character does not use up the limit: "a\nb" with limit 2 gives "ab".
    if (is_control(*scalar)) continue;
    out.append(valid, start, pos - start);
    ++kept;
  }
  return out;
}

namespace {

// GDK measures in its own units, physical pixels divided by the scale factor.
WorkArea work_area(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // The 64-bit scale makes each product below 64-bit too, before it is narrowed.
  const std::int64_t scale = gdk_monitor_get_scale_factor(monitor);
  return {to_int32(area.x * scale), to_int32(area.y * scale),
          static_cast<std::uint32_t>(std::max<std::int64_t>(0, area.width * scale)),
          static_cast<std::uint32_t>(std::max<std::int64_t>(0, area.height * scale))};
}

// Compares against the whole monitor and not its work area, since a click on a tray icon usually
// lands on a bar outside that area. The right and bottom edges are excluded, so a point on the
// border of two adjoining monitors belongs to one of them.
GdkMonitor* monitor_containing(GdkDisplay* display, Point point) {
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const std::int64_t scale = gdk_monitor_get_scale_factor(monitor);
    const std::int64_t left = area.x * scale;
    const std::int64_t top = area.y * scale;
    if (point.x >= left && point.x < left + area.width * scale && point.y >= top &&
        point.y < top + area.height * scale) {
      return monitor;
    }
  }
  return nullptr;
}

struct OuterSize {
  int width = 0;   // GDK units, with the window manager's frame
  int height = 0;
  int frame_width = 0;  // what the frame adds
  int frame_height = 0;
};

// A hidden window has no frame: the window manager takes it away with the window.
OuterSize outer_size(GtkWindow* window) {
  OuterSize size;
  gtk_window_get_size(window, &size.width, &size.height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    // The frame is the difference between the extents and the window's own size, such as 820 - 800
    // = 20; a negative difference counts as no frame.
    size.frame_width = std::max(0, frame.width - gdk_window_get_width(gdk));
    size.frame_height = std::max(0, frame.height - gdk_window_get_height(gdk));
    size.width += size.frame_width;
    size.height += size.frame_height;
  }
  return size;
}

}  // namespace

void place_main_window(App& app, Window& window, std::optional<Point> anchor) {
  assert(on_main_thread());
  GtkWindow* gtk = window.gtk_window();
  GtkWidget* widget = GTK_WIDGET(gtk);
  const int window_scale = gtk_widget_get_scale_factor(widget);
  // A given anchor wins over the tray's click. With neither, the anchor stays empty and the plan
  // takes the bottom-right corner.
  if (!anchor) {
    if (auto tray = app.get<Tray>()) anchor = tray->last_click();
  }

  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = anchor ? monitor_containing(display, *anchor) : nullptr;
  // An anchor on no monitor still goes into the plan; the clamps there bring the position into the
  // chosen work area.
  if (monitor == nullptr) {
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  }
  // On X11 the primary monitor is often not set: that is no monitor, not a failure.
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return;
  const WorkArea work = work_area(monitor);
  if (work.width == 0 || work.height == 0) return;

  const OuterSize outer = outer_size(gtk);
  const Placement placement =
      plan_placement(work, gdk_monitor_get_scale_factor(monitor), static_cast<std::uint32_t>(outer.width * window_scale),
                     static_cast<std::uint32_t>(outer.height * window_scale), window_scale, anchor);
  // Back from physical pixels to GTK units: at window scale 2, x = 1510 becomes 755.
  const int x = placement.position.x / window_scale;
  const int y = placement.position.y / window_scale;
  gtk_window_move(gtk, x, y);
  // GTK keeps a hidden window's last position for its next showing; the window system is told
  // directly too.
  if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk != nullptr && !gtk_widget_get_mapped(widget)) {
    gdk_window_move(gdk, x, y);
  }
  if (placement.shrink) {
    // gtk_window_resize takes a size without the frame, so the frame is subtracted again. It needs
    // at least 1, which a frame larger than the planned size would break.
    gtk_window_resize(gtk, std::max<int>(1, static_cast<int>(placement.width / window_scale) - outer.frame_width),
                      std::max<int>(1, static_cast<int>(placement.height / window_scale) - outer.frame_height));
  }
}

void show_window(App& app, Window& window, std::optional<Point> anchor) {
  assert(on_main_thread());
  // Tested before visibility, so that a minimized window is restored and placed even if it also
  // counts as visible.
  if (window.is_minimized()) {
    window.unminimize();
  } else if (window.is_visible()) {
    window.focus();
    return;
  }
  place_main_window(app, window, anchor);
  window.show();
  window.focus();
}

void show_main_window(App& app, std::string_view label) {
  if (Window* window = app.window(label)) show_window(app, *window, std::nullopt);
}

std::string attention_text(std::string_view title, std::string_view body) {
  return clip_tooltip(std::string(title) + " \u00B7 " + std::string(body), ATTENTION_LIMIT);
}

// Does not test the focus itself; the caller decides whether the window needs attention. A window
// that is already visible keeps its position.
void show_attention(App& app, Window& window, std::string text) {
  assert(on_main_thread());
  auto tray = app.get<Tray>();
  if (tray) tray->set_tooltip(std::move(text));
  if (!window.is_visible()) {
    place_main_window(app, window, std::nullopt);
    // Off only around show(), so that later showings of this window may take the focus again.
    gtk_window_set_focus_on_map(window.gtk_window(), FALSE);
    window.show();
    gtk_window_set_focus_on_map(window.gtk_window(), TRUE);
  }
  gtk_window_set_urgency_hint(window.gtk_window(), TRUE);
  if (tray) tray->set_status(TrayStatus::NeedsAttention);
}

void end_attention(App& app, Window& window, std::string tooltip) {
  assert(on_main_thread());
  gtk_window_set_urgency_hint(window.gtk_window(), FALSE);
  if (auto tray = app.get<Tray>()) {
    tray->set_status(TrayStatus::Active);
    tray->set_tooltip(std::move(tooltip));
  }
}

}  // namespace ostrel::desktop
