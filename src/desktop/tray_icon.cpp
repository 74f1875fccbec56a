#include "desktop/tray_icon.hpp"

#include <cairo.h>

#include <cstring>
#include <span>

namespace ostrel::desktop {

// The page folder's tray.svg rendered at 64 x 64 as PNG by the build (src/desktop/CMakeLists.txt).
extern const std::span<const unsigned char> TRAY_PICTURE_PNG;

namespace {

constexpr int PICTURE_SIZE = 64;

struct PngReader {
  std::span<const unsigned char> rest;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (length > reader->rest.size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, reader->rest.data(), length);
  reader->rest = reader->rest.subspan(length);
  return CAIRO_STATUS_SUCCESS;
}

// Cairo keeps premultiplied pixels as native 32-bit words; the tray takes straight RGBA bytes.
TrayImage straight_rgba(cairo_surface_t* surface, int size) {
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
  return image;
}

}  // namespace

TrayImage draw_tray_icon(int size) {
  PngReader reader{TRAY_PICTURE_PNG};
  cairo_surface_t* picture = cairo_image_surface_create_from_png_stream(read_png, &reader);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, static_cast<double>(size) / PICTURE_SIZE, static_cast<double>(size) / PICTURE_SIZE);
  cairo_set_source_surface(cr, picture, 0, 0);
  // Scaled down (the window icon) it is filtered well; at its own size it is copied as it is.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  TrayImage image = straight_rgba(surface, size);
  cairo_surface_destroy(surface);
  cairo_surface_destroy(picture);
  return image;
}

}  // namespace ostrel::desktop
