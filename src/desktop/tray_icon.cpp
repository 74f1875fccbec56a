#include "desktop/tray_icon.hpp"

#include <cairo.h>

#include <cmath>
#include <cstring>

namespace ostrel::desktop {
namespace {

void set_colour(cairo_t* cr, unsigned rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

constexpr unsigned BODY = 0xB054E5;
constexpr unsigned LEAF = 0x6FDB50;
constexpr unsigned STEM = 0x8144C2;
constexpr unsigned FACE = 0x311148;

// Drawn on a 64-unit square: a round body, a stem on top with a leaf leaning right, and a face
// of two oval eyes and a smile.
void draw(cairo_t* cr) {
  set_colour(cr, STEM);
  cairo_set_line_width(cr, 4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 32, 18);
  cairo_curve_to(cr, 32, 12, 30, 8, 27, 5);
  cairo_stroke(cr);

  set_colour(cr, LEAF);
  cairo_move_to(cr, 32, 13);
  cairo_curve_to(cr, 36, 3, 48, 2, 54, 6);
  cairo_curve_to(cr, 50, 14, 40, 18, 32, 13);
  cairo_fill(cr);

  set_colour(cr, BODY);
  cairo_save(cr);
  cairo_translate(cr, 32, 39);
  cairo_scale(cr, 27, 23);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_fill(cr);

  set_colour(cr, FACE);
  for (double eye_x : {23.0, 41.0}) {
    cairo_save(cr);
    cairo_translate(cr, eye_x, 35);
    cairo_scale(cr, 3.2, 4.6);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);
  }
  cairo_set_line_width(cr, 3);
  cairo_move_to(cr, 24, 45);
  cairo_curve_to(cr, 28, 51, 36, 51, 40, 45);
  cairo_stroke(cr);
}

}  // namespace

TrayImage draw_tray_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 64.0, size / 64.0);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  // Cairo keeps premultiplied pixels as native 32-bit words; the tray takes straight RGBA bytes.
  TrayImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint32_t word;
      std::memcpy(&word, data + y * stride + x * 4, 4);
      unsigned alpha = word >> 24;
      auto straight = [alpha](unsigned channel) -> std::uint8_t {
        return alpha == 0 ? 0 : static_cast<std::uint8_t>((channel * 255 + alpha / 2) / alpha);
      };
      std::uint8_t* out = &image.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      out[0] = straight((word >> 16) & 0xFF);
      out[1] = straight((word >> 8) & 0xFF);
      out[2] = straight(word & 0xFF);
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace ostrel::desktop
