#pragma once
// Pictures as pixels: turning decoded pixels into RGBA, resampling them to a given size and
// writing them as PNG. Blocking CPU work: called only inside blocking jobs.

#include <cstdint>

#include "base/error.hpp"
#include "gallery/decoder.hpp"

namespace ostrel::gallery {

// The zlib level of encode_png: fast, since its pictures go to a page at once and never to disk.
inline constexpr int PNG_COMPRESSION = 1;

// Grey, grey and alpha or RGB as 8-bit RGBA (opaque where the image had no alpha).
Image to_rgba(Image image);

// The image resampled to exactly `width` x `height` (both at least 1) with a triangle filter
// widened by the reduction factor, so a large reduction still averages every source pixel;
// enlarging interpolates linearly. Keeps the channels.
Image resize_picture(const Image& image, std::uint32_t width, std::uint32_t height);

// An 8-bit PNG of the image in its own colour type (grey, grey and alpha, RGB or RGBA),
// not interlaced. Fails with the encoder's text.
Result<Bytes> encode_png(const Image& image, int compression = PNG_COMPRESSION);

}  // namespace ostrel::gallery
