#pragma once
// Internal to the gallery: one opener per format, and the helpers they share.

#include <cstdint>
#include <memory>

#include "gallery/decoder.hpp"

namespace ostrel::gallery::detail {

struct Limits {
  std::uint32_t max_side;
  std::uint64_t max_memory;
};

// Each opener parses the header over `bytes` (which it keeps) and fails on a damaged header or
// a side above `limits.max_side`; the caller runs the pixel-count and memory checks.
Result<std::unique_ptr<ImageDecoder>> open_jpeg(Bytes bytes, Limits limits);
Result<std::unique_ptr<ImageDecoder>> open_png(Bytes bytes, Limits limits);
Result<std::unique_ptr<ImageDecoder>> open_gif(Bytes bytes, Limits limits);
Result<std::unique_ptr<ImageDecoder>> open_webp(Bytes bytes, Limits limits);
Result<std::unique_ptr<ImageDecoder>> open_tiff(Bytes bytes, Limits limits);
Result<std::unique_ptr<ImageDecoder>> open_bmp(Bytes bytes, Limits limits);
Result<std::unique_ptr<ImageDecoder>> open_ico(Bytes bytes, Limits limits);

// The orientation tag of a TIFF-structured EXIF block ("II*\0" or "MM\0*" first); identity
// when the block is damaged or has no valid tag. A leading "Exif\0\0" is skipped.
Orientation exif_orientation(ByteView exif);

// A decoder error: "<format>: <text>".
Error decoder_error(ImageKind kind, std::string_view text);
// A side above the limit.
Error side_limit_error(ImageKind kind, std::uint64_t width, std::uint64_t height, std::uint32_t max_side);

// A read position over bytes in memory, for the libraries that pull their input.
struct MemoryReader {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;

  // Copies up to `length` bytes to `out`; the count copied (0 at the end).
  std::size_t read(void* out, std::size_t length);
};

// A zeroed pixel buffer of `size` bytes; an allocation failure becomes an error.
Result<Bytes> allocate_pixels(ImageKind kind, std::uint64_t size);

}  // namespace ostrel::gallery::detail
