#pragma once
// Small image files for the gallery's tests, fuzz corpus and benchmark, written with the same
// libraries the decoders use (BMP and ICO by hand).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/bytes.hpp"
#include "gallery/decoder.hpp"

namespace ostrel::testing::images {

using gallery::Image;

// A smooth colour gradient; with `noise`, pseudo-random bits on top (hard to compress).
Image pattern(std::uint32_t width, std::uint32_t height, std::uint8_t channels, bool noise = false);
// Every pixel the same.
Image solid(std::uint32_t width, std::uint32_t height, std::initializer_list<std::uint8_t> pixel);

Bytes png(const Image& image, bool interlaced = false);
// Signature, IHDR (8-bit RGB of that size) and an empty IDAT: a header with no pixels.
Bytes png_header(std::uint32_t width, std::uint32_t height);
// Baseline JPEG of grey or RGB pixels; with `orientation`, an EXIF block carrying that tag.
Bytes jpeg(const Image& image, int quality = 90, std::optional<std::uint16_t> orientation = std::nullopt);
Bytes gif(const Image& image);  // at most 256 colours; alpha 0 becomes the transparent index
Bytes webp(const Image& image);  // lossless
// How a TIFF fixture is stored: LZW (5) or none (1), in rows or in 16 x 16 tiles.
struct TiffForm {
  std::uint16_t compression = 5;
  bool tiled = false;
};
Bytes tiff(const Image& image, const std::filesystem::path& scratch, std::uint16_t orientation = 1,
           TiffForm form = {});
Bytes bmp(const Image& image);  // 24-bit, or 32-bit with an alpha bit field for RGBA
Bytes ico(const Image& image, bool png_inside = false);

// Little-endian integers appended to a file being built.
void put16(Bytes& out, std::uint32_t value);
void put32(Bytes& out, std::uint32_t value);
// A PNG chunk (length, type, body, CRC) appended to a file being built.
void png_chunk(Bytes& out, const char* type, const Bytes& body);

// Pixel (x, y) of an image.
const std::uint8_t* pixel(const Image& image, std::uint32_t x, std::uint32_t y);

}  // namespace ostrel::testing::images
