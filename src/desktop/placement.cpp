#include "desktop/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"

namespace ostrel::desktop {
namespace {

// round() with halves away from zero, saturated to [lo, hi]; not-a-number gives 0.
template <class T>
T round_saturated(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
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
  return std::max<std::int64_t>(0, std::min<std::int64_t>((room - size) / 2, margin));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Point near_tray_position(const WorkArea& work, std::uint32_t width, std::uint32_t height,
                         std::optional<Point> anchor, std::int32_t margin) {
  const std::int64_t left = work.x;
  const std::int64_t top = work.y;
  const std::int64_t right = left + work.width;
  const std::int64_t bottom = top + work.height;
  const std::int64_t w = width;
  const std::int64_t h = height;

  std::int64_t cx = right - w / 2;
  std::int64_t cy = bottom;
  if (anchor) {
    const std::int64_t ax = anchor->x;
    const std::int64_t ay = anchor->y;
    const bool beside = top <= ay && ay < bottom;
    if (ax < left && beside) {
      cx = left;
      cy = ay - h / 2;
    } else if (ax >= right && beside) {
      cx = right;
      cy = ay - h / 2;
    } else {
      cx = ax - w / 2;
      cy = ay < top + static_cast<std::int64_t>(work.height) / 2 ? top : bottom;
    }
  }

  const std::int64_t mx = gap(work.width, w, margin);
  const std::int64_t my = gap(work.height, h, margin);
  const std::int64_t x = std::clamp(cx, left + mx, std::max(right - w - mx, left));
  const std::int64_t y = std::clamp(cy, top + my, std::max(bottom - h - my, top));
  return {to_int32(x), to_int32(y)};
}

Placement plan_placement(const WorkArea& work, double monitor_scale, std::uint32_t outer_width,
                         std::uint32_t outer_height, double window_scale, std::optional<Point> anchor) {
  // The window's size as it will be on the monitor it moves to.
  const auto width = round_saturated<std::uint32_t>(outer_width / window_scale * monitor_scale);
  const auto height = round_saturated<std::uint32_t>(outer_height / window_scale * monitor_scale);
  Placement placement;
  placement.shrink = width > work.width || height > work.height;
  placement.width = std::min(width, work.width);
  placement.height = std::min(height, work.height);
  const auto margin = round_saturated<std::int32_t>(EDGE_GAP * monitor_scale);
  placement.position = near_tray_position(work, placement.width, placement.height, anchor, margin);
  return placement;
}

std::string clip_tooltip(std::string_view text, std::size_t limit) {
  const std::string valid = base::to_valid_utf8(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < valid.size() && kept < limit;) {
    const std::size_t start = pos;
    const auto scalar = base::decode_next(valid, pos);
    if (!scalar) break;  // cannot happen after to_valid_utf8
    if (is_control(*scalar)) continue;
    out.append(valid, start, pos - start);
    ++kept;
  }
  return out;
}

}  // namespace ostrel::desktop
