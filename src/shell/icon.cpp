/*
 * Paints the mascot by sampling: each pixel asks for the colour at sixteen points of the unit
 * square and averages the answers. The shapes are fixed in unit coordinates, with y growing
 * downwards, so one description serves every size. Colour comes from the covered points alone,
 * while their share of the sixteen becomes the alpha.
 */
#include "shell/icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ostrel::shell {

namespace {

struct Colour {
  double r, g, b;
};
constexpr Colour BODY{0xB0, 0x54, 0xE5};
constexpr Colour LEAF{0x6F, 0xDB, 0x50};
constexpr Colour STEM{0x81, 0x44, 0xC2};
constexpr Colour FACE{0x31, 0x11, 0x48};

bool in_ellipse(double x, double y, double cx, double cy, double rx, double ry, double angle = 0) {
  const double c = std::cos(angle), s = std::sin(angle);
  const double dx = x - cx, dy = y - cy;
  // The offset is projected on the ellipse's own axes and divided by its radii, which turns the
  // test into one against the unit circle.
  const double u = (dx * c + dy * s) / rx, v = (-dx * s + dy * c) / ry;
  return u * u + v * v <= 1;
}

// What covers the point (x, y) of the unit square, topmost shape first; nothing for the ground.
const Colour* paint_at(double x, double y) {
  const bool left_eye = in_ellipse(x, y, 0.39, 0.55, 0.045, 0.07);
  const bool right_eye = in_ellipse(x, y, 0.61, 0.55, 0.045, 0.07);
  // The smile: a thin band of a circle below the eyes.
  const double d = std::hypot(x - 0.5, y - 0.60);
  // Only the lower arc of the ring passes: (0.5, 0.73) lies 0.13 from the centre and is smile,
  // while (0.5, 0.47), equally far, fails y > 0.66.
  const bool smile = y > 0.66 && d > 0.11 && d < 0.15 && std::abs(x - 0.5) < 0.11;
  if (left_eye || right_eye || smile) return &FACE;
  if (in_ellipse(x, y, 0.5, 0.6, 0.36, 0.34)) return &BODY;
  if (x > 0.47 && x < 0.53 && y > 0.12 && y < 0.3) return &STEM;
  if (in_ellipse(x, y, 0.65, 0.17, 0.15, 0.065, -0.5)) return &LEAF;
  return nullptr;
}

}  // namespace

desktop::Icon draw_mascot(int size) {
  size = std::max(size, 1);
  constexpr int SAMPLES = 4;
  desktop::Icon icon{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, covered = 0;
      for (int sy = 0; sy < SAMPLES; ++sy) {
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const double x = (px + (sx + 0.5) / SAMPLES) / size;
          const double y = (py + (sy + 0.5) / SAMPLES) / size;
          if (const Colour* c = paint_at(x, y)) {
            r += c->r, g += c->g, b += c->b, covered += 1;
          }
        }
      }
      std::uint8_t* out = &icon.rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      if (covered > 0) {
        // Dividing by the covered count keeps edge pixels at full colour: 4 covered points of 16
        // give the plain shape colour with alpha 64.
        out[0] = static_cast<std::uint8_t>(std::lround(r / covered));
        out[1] = static_cast<std::uint8_t>(std::lround(g / covered));
        out[2] = static_cast<std::uint8_t>(std::lround(b / covered));
      }
      out[3] = static_cast<std::uint8_t>(std::lround(255 * covered / (SAMPLES * SAMPLES)));
    }
  }
  return icon;
}

}  // namespace ostrel::shell
