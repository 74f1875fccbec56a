#pragma once
// Image decoders for the seven preview formats, opened over bytes in memory with fixed limits.
//
// `open_image_decoder` reads only the header: the side and memory limits are checked before
// any pixel buffer is allocated. The decoder then owns the bytes and is used by one thread at
// a time (a blocking job). Corrupt data is reported as an error, never a crash.

#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "gallery/image_kind.hpp"

namespace ostrel::gallery {

// Limits of a local image file (whole file read, decoder).
inline constexpr std::uint64_t MAX_IMAGE_FILE_BYTES = 67'108'864;
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 16'384;
inline constexpr std::uint64_t MAX_DECODER_MEMORY = 201'326'592;
// Width times height of any image, local or received.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 50'000'000;

inline constexpr std::string_view IMAGE_TOO_LARGE = "This image is too large to preview.";
inline constexpr std::string_view IMAGE_TYPE_MISMATCH = "The file doesn't match its image type.";

// Decoded pixels: 8 bits per channel, rows packed without padding. `channels` is 1 (grey),
// 2 (grey and alpha), 3 (RGB) or 4 (RGBA).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  Bytes pixels;

  bool has_alpha() const { return channels == 2 || channels == 4; }
};

// The EXIF orientation tag's values: how the stored pixels must be turned to be upright.
enum class Orientation : std::uint8_t {
  Identity = 1,
  FlipHorizontal = 2,
  Rotate180 = 3,
  FlipVertical = 4,
  Transpose = 5,
  Rotate90 = 6,  // a quarter turn clockwise
  Transverse = 7,
  Rotate270 = 8,
};

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  ImageDecoder(const ImageDecoder&) = delete;
  ImageDecoder& operator=(const ImageDecoder&) = delete;

  ImageKind kind() const { return kind_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Bytes per pixel of the image's own colour type (16-bit RGBA is 8), for the memory check.
  unsigned bytes_per_pixel() const { return bytes_per_pixel_; }

  // The orientation recorded in the image's metadata; identity when none is recorded.
  virtual Result<Orientation> orientation() = 0;
  // Decodes every pixel. Called at most once.
  virtual Result<Image> decode() = 0;

 protected:
  ImageDecoder(ImageKind kind, std::uint32_t width, std::uint32_t height, unsigned bytes_per_pixel)
      : kind_(kind), width_(width), height_(height), bytes_per_pixel_(bytes_per_pixel) {}

 private:
  ImageKind kind_;
  std::uint32_t width_;
  std::uint32_t height_;
  unsigned bytes_per_pixel_;
};

// Recognises the format by its signature (it must be `kind`, else "The file doesn't match its
// image type."), reads the header under the limits, and checks the size: a zero side, more
// than 50,000,000 pixels, or width x height x bytes per pixel above `max_memory` gives "This
// image is too large to preview.". No pixel is decoded.
Result<std::unique_ptr<ImageDecoder>> open_image_decoder(Bytes bytes, ImageKind kind, std::uint32_t max_side,
                                                         std::uint64_t max_memory);

// The format named by the leading signature bytes, if any.
std::optional<ImageKind> sniff_image_kind(ByteView bytes);

}  // namespace ostrel::gallery
