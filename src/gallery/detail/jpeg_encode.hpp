#pragma once
// Internal to the gallery: the preview encoder.

#include "gallery/decoder.hpp"

namespace ostrel::gallery::detail {

// A baseline JPEG of 8-bit RGB pixels at `quality` (1 to 100), without chroma subsampling.
Result<Bytes> encode_jpeg(const Image& rgb, int quality);

}  // namespace ostrel::gallery::detail
