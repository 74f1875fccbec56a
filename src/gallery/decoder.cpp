/*
 * Names an image's format from its leading bytes and opens the matching decoder. The bytes move
 * into that decoder after their signature agrees with the caller's kind, and the size it reports
 * is then checked in one place for all formats. The detail functions are shared pieces for the
 * format decoders: errors carrying the format's name, allocation that reports failure as a value,
 * bounded reads from memory, and the EXIF orientation.
 */
#include "gallery/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "gallery/detail/formats.hpp"

namespace ostrel::gallery {

namespace {

// The length test comes first, so memcmp never reads past the end of a short input.
bool starts_with(ByteView bytes, std::string_view signature) {
  return bytes.size() >= signature.size() && std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

}  // namespace

// The sv suffix keeps zero bytes in a signature. Without it the icon signature would convert to an
// empty view, which matches every input.
std::optional<ImageKind> sniff_image_kind(ByteView bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return ImageKind::Png;
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return ImageKind::Jpeg;
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return ImageKind::Gif;
  // Bytes 4 to 7 hold the RIFF length and are skipped, so twelve bytes are needed to reach the end
  // of "WEBP".
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF"sv) && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    return ImageKind::WebP;
  }
  // Both byte orders, each with version 42 ('*', classic TIFF) or 43 ('+', BigTIFF).
  if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv) || starts_with(bytes, "II+\0"sv) ||
      starts_with(bytes, "MM\0+"sv)) {
    return ImageKind::Tiff;
  }
  if (starts_with(bytes, "BM"sv)) return ImageKind::Bmp;
  if (starts_with(bytes, "\0\0\1\0"sv)) return ImageKind::Ico;
  return std::nullopt;
}

Result<std::unique_ptr<ImageDecoder>> open_image_decoder(Bytes bytes, ImageKind kind, std::uint32_t max_side,
                                                         std::uint64_t max_memory) {
  auto found = sniff_image_kind(bytes);
  if (!found) return fail("The image format isn't recognised.", ErrorKind::Invalid);
  if (*found != kind) return fail(std::string(IMAGE_TYPE_MISMATCH));

  detail::Limits limits{max_side, max_memory};
  Result<std::unique_ptr<ImageDecoder>> decoder;
  switch (kind) {
    case ImageKind::Jpeg: decoder = detail::open_jpeg(std::move(bytes), limits); break;
    case ImageKind::Png: decoder = detail::open_png(std::move(bytes), limits); break;
    case ImageKind::Gif: decoder = detail::open_gif(std::move(bytes), limits); break;
    case ImageKind::WebP: decoder = detail::open_webp(std::move(bytes), limits); break;
    case ImageKind::Tiff: decoder = detail::open_tiff(std::move(bytes), limits); break;
    case ImageKind::Bmp: decoder = detail::open_bmp(std::move(bytes), limits); break;
    case ImageKind::Ico: decoder = detail::open_ico(std::move(bytes), limits); break;
  }
  if (!decoder) return decoder;

  const ImageDecoder& d = **decoder;
  // Widened before multiplying: 65,536 x 65,536 would be 0 in 32 bits. The pixel limit is tested
  // before the memory product, which keeps that product small. At 4 bytes a pixel, 50,000,000
  // pixels take 200,000,000 bytes and fit MAX_DECODER_MEMORY; at 8 bytes they don't.
  std::uint64_t pixels = std::uint64_t{d.width()} * d.height();
  if (d.width() == 0 || d.height() == 0 || pixels > MAX_IMAGE_PIXELS || pixels * d.bytes_per_pixel() > max_memory) {
    return fail(std::string(IMAGE_TOO_LARGE));
  }
  return decoder;
}

namespace detail {

Error decoder_error(ImageKind kind, std::string_view text) {
  return Error(std::string(kind_name(kind)) + ": " + std::string(text), ErrorKind::Invalid);
}

// Takes 64-bit sides so that a header's value can be printed before it is narrowed.
Error side_limit_error(ImageKind kind, std::uint64_t width, std::uint64_t height, std::uint32_t max_side) {
  return decoder_error(kind, std::to_string(width) + " x " + std::to_string(height) +
                                 " pixels is above the decoder's limit of " + std::to_string(max_side) +
                                 " pixels a side.");
}

Result<Bytes> allocate_pixels(ImageKind kind, std::uint64_t size) {
  try {
    return Bytes(size);
  } catch (const std::bad_alloc&) {
    // The allocator refused the size; the handler below covers a size above what the container can
    // ever hold.
    return std::unexpected(decoder_error(kind, "not enough memory for the pixels."));
  } catch (const std::length_error&) {
    return std::unexpected(decoder_error(kind, "not enough memory for the pixels."));
  }
}

// Copies what is left when less than `length` remains, and returns 0 at the end. Testing pos first
// keeps size - pos from wrapping.
std::size_t MemoryReader::read(void* out, std::size_t length) {
  std::size_t n = pos < size ? std::min(length, size - pos) : 0;
  if (n != 0) std::memcpy(out, data + pos, n);
  pos += n;
  return n;
}

// Searches the first directory of the EXIF data for the orientation tag. Damaged or missing data
// gives Identity, not an error, so bad metadata doesn't stop a preview.
Orientation exif_orientation(ByteView exif) {
  using namespace std::string_view_literals;
  // Offsets in the data count from the byte-order mark, so the prefix has to go before any is
  // used.
  if (starts_with(exif, "Exif\0\0"sv)) exif = exif.subspan(6);
  if (exif.size() < 8) return Orientation::Identity;
  bool little;
  if (starts_with(exif, "II*\0"sv)) {
    little = true;
  } else if (starts_with(exif, "MM\0*"sv)) {
    little = false;
  } else {
    return Orientation::Identity;
  }
  // Neither reader checks bounds; the callers do. Bytes 01 12 read as 0x0112 in big-endian order
  // and 0x1201 in little-endian.
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? exif[at] | (exif[at + 1] << 8) : (exif[at] << 8) | exif[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint64_t {
    return little ? (u16(at) | (std::uint64_t{u16(at + 2)} << 16)) : ((std::uint64_t{u16(at)} << 16) | u16(at + 2));
  };
  std::uint64_t ifd = u32(4);
  // Leaves room for the two-byte entry count. The size is at least 8 here, so the subtraction
  // can't wrap.
  if (ifd > exif.size() - 2) return Orientation::Identity;
  std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each after the count: with the directory at 8, they start at 10, 22,
    // 34.
    std::uint64_t entry = ifd + 2 + std::uint64_t{i} * 12;
    if (entry + 12 > exif.size()) break;
    if (u16(entry) != 0x0112) continue;
    // SHORT, one value, stored in the first two bytes of the value field.
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return Orientation::Identity;
    std::uint32_t value = u16(entry + 8);
    // Checked before the cast, since Orientation has no value outside 1 to 8.
    if (value >= 1 && value <= 8) return static_cast<Orientation>(value);
    return Orientation::Identity;
  }
  return Orientation::Identity;
}

}  // namespace detail
}  // namespace ostrel::gallery
