// BMP and ICO decoding, written here: device-independent bitmaps with 1, 4, 8, 16, 24 or 32
// bits a pixel (palettes, bit fields, RLE4 and RLE8), and icons holding such bitmaps or PNGs.

#include <algorithm>
#include <bit>
#include <cstring>

#include "gallery/detail/formats.hpp"

namespace ostrel::gallery::detail {

namespace {

// Values of the header's compression field. Others, such as 4 and 5 for embedded JPEG and PNG, are
// refused by parse_dib.
constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

// Little-endian reads without a bounds check; callers make sure the bytes exist.
std::uint32_t le16(ByteView b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(ByteView b, std::size_t at) {
  // The top byte is widened to unsigned first, because shifting 0x80 or more left by 24 would
  // overflow an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// One colour channel described by a bit mask.
struct Channel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  // The largest value the channel can hold once shifted down; get() divides by it.
  std::uint64_t max = 0;

  // Mask 0x03E0 gives shift 5 and max 31. A zero mask stays at shift 0 and max 0, meaning the
  // channel is absent.
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (mask == 0) return;
    shift = static_cast<unsigned>(std::countr_zero(mask));
    max = (std::uint64_t{mask} >> shift);
  }
  // Scales the channel to 0..255, rounding to nearest: 16 of 31 gives (4080 + 15) / 31 = 132. The
  // zero mask returns early to avoid dividing by 0, and 64-bit arithmetic leaves room for a full
  // 32-bit mask times 255.
  std::uint8_t get(std::uint32_t value) const {
    if (mask == 0) return 0;
    std::uint64_t v = (value & mask) >> shift;
    return static_cast<std::uint8_t>((std::min(v, max) * 255 + max / 2) / max);
  }
};

// A parsed bitmap header. `pixels` runs from the pixel data to the end of the bytes.
struct Dib {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  unsigned bpp = 0;
  // Stays BI_RGB for the 12-byte header, which has no such field.
  std::uint32_t compression = BI_RGB;
  Channel red, green, blue, alpha;
  ByteView palette;        // entries of `palette_entry` bytes, blue first
  unsigned palette_entry = 4;
  std::size_t colours = 0;  // entries in the palette
  ByteView pixels;
  // Length of an uncompressed row in the file, including its padding to four bytes.
  std::size_t row_bytes = 0;
};

// `info` starts at the bitmap header; `pixel_offset` is where the pixels start within `info`
// (0: right after the header, the masks and the palette, as in an icon). In an icon the
// height counts the colour rows and the mask rows together.
Result<Dib> parse_dib(ImageKind kind, ByteView info, std::size_t pixel_offset, bool icon, Limits limits) {
  if (info.size() < 12) return std::unexpected(decoder_error(kind, "the header is truncated."));
  // The header states its own size, which tells the layouts apart.
  std::uint32_t size = le32(info, 0);
  Dib dib;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The old short header: unsigned 16-bit sides, no compression field, and palette entries of
  // three bytes instead of four.
  if (size == 12) {
    width = le16(info, 4);
    height = le16(info, 6);
    dib.bpp = le16(info, 10);
    dib.palette_entry = 3;
  } else if (size >= 40 && size <= info.size()) {
    // The sides are signed here, as a negative height marks rows stored top first. They are kept
    // in 64 bits so that negating the lowest 32-bit height doesn't overflow.
    width = static_cast<std::int32_t>(le32(info, 4));
    height = static_cast<std::int32_t>(le32(info, 8));
    dib.bpp = le16(info, 14);
    dib.compression = le32(info, 16);
    dib.colours = le32(info, 32);
    if (dib.compression == BI_BITFIELDS || dib.compression == BI_ALPHABITFIELDS) {
      // The masks sit at byte 40 in either case: inside a header of 52 bytes or more, or straight
      // after a 40-byte one. The header size decides whether there is a fourth mask when it is
      // large enough to hold them, otherwise the compression value does.
      std::size_t mask_count = dib.compression == BI_ALPHABITFIELDS ? 4 : 3;
      if (size >= 52) mask_count = size >= 56 ? 4 : 3;
      if (40 + mask_count * 4 > info.size()) return std::unexpected(decoder_error(kind, "the header is truncated."));
      dib.red = Channel(le32(info, 40));
      dib.green = Channel(le32(info, 44));
      dib.blue = Channel(le32(info, 48));
      if (mask_count == 4) dib.alpha = Channel(le32(info, 52));
      // Masks that follow a 40-byte header push the palette back: three of them move it from 40 to
      // 52. In a larger header they are already counted.
      if (size == 40) size += static_cast<std::uint32_t>(mask_count * 4);
    }
  } else {
    return std::unexpected(decoder_error(kind, "the header is damaged."));
  }
  if (height < 0) {
    dib.top_down = true;
    height = -height;
  }
  // A 32-row icon states 64. This comes before the zero check, so a stated height of 1 is refused
  // as having no pixels.
  if (icon) height /= 2;
  if (width <= 0 || height <= 0) return std::unexpected(decoder_error(kind, "the image has no pixels."));
  // Compared in 64 bits, before the sides are narrowed below.
  if (width > limits.max_side || height > limits.max_side) {
    return std::unexpected(side_limit_error(kind, width, height, limits.max_side));
  }
  dib.width = static_cast<std::uint32_t>(width);
  dib.height = static_cast<std::uint32_t>(height);

  switch (dib.bpp) {
    case 1: case 4: case 8: break;
    case 16: case 24: case 32: break;
    default: return std::unexpected(decoder_error(kind, "unsupported bits per pixel."));
  }
  bool rle = dib.compression == BI_RLE8 || dib.compression == BI_RLE4;
  bool fields = dib.compression == BI_BITFIELDS || dib.compression == BI_ALPHABITFIELDS;
  if (dib.compression != BI_RGB && !rle && !fields) return std::unexpected(decoder_error(kind, "unsupported compression."));
  // read_rle depends on these rules: it counts rows from the bottom and writes three bytes a
  // pixel, so top-down bitmaps and icons, which need four channels, can't reach it.
  if ((dib.compression == BI_RLE8 && dib.bpp != 8) || (dib.compression == BI_RLE4 && dib.bpp != 4) ||
      (fields && dib.bpp != 16 && dib.bpp != 32) || (rle && dib.top_down) || (rle && icon)) {
    return std::unexpected(decoder_error(kind, "the compression doesn't fit the pixel format."));
  }
  // Default layouts when the file gives no masks: five bits a channel at 16 bits with the top bit
  // unused, and eight bits a channel at 24 and 32. Blue is stored first, so it is the low byte.
  if (!fields) {
    if (dib.bpp == 16) {
      dib.red = Channel(0x7C00);
      dib.green = Channel(0x03E0);
      dib.blue = Channel(0x001F);
    } else if (dib.bpp >= 24) {
      dib.red = Channel(0xFF0000);
      dib.green = Channel(0x00FF00);
      dib.blue = Channel(0x0000FF);
    }
  }
  // An icon's 32-bit pixels carry alpha in their fourth byte.
  if (icon && dib.bpp == 32 && !fields) dib.alpha = Channel(0xFF000000u);
  if (dib.bpp <= 8) {
    std::size_t most = std::size_t{1} << dib.bpp;
    // A count of 0 means a full palette, and a larger count is cut to what the index can reach. At
    // 8 bits that is 256 entries, so at most 1,024 bytes.
    if (dib.colours == 0 || dib.colours > most) dib.colours = most;
  } else {
    dib.colours = 0;
  }
  std::size_t palette_at = size;
  std::size_t palette_bytes = dib.colours * dib.palette_entry;
  // The start is tested first, so the subtraction can't wrap.
  if (palette_at > info.size() || palette_bytes > info.size() - palette_at) {
    return std::unexpected(decoder_error(kind, "the palette is truncated."));
  }
  dib.palette = info.subspan(palette_at, palette_bytes);
  std::size_t start = pixel_offset != 0 ? pixel_offset : palette_at + palette_bytes;
  if (start > info.size()) return std::unexpected(decoder_error(kind, "the pixels are missing."));
  dib.pixels = info.subspan(start);
  // Rows are padded to whole 32-bit words: three 24-bit pixels are 72 bits, (72 + 31) / 32 = 3
  // words, so 12 bytes of which 9 carry pixels.
  dib.row_bytes = ((std::size_t{dib.bpp} * dib.width + 31) / 32) * 4;
  // This lets read_rows index without checks. Run-length data has no length known in advance, so
  // read_rle checks as it goes.
  if (!rle && dib.row_bytes * dib.height > dib.pixels.size()) {
    return std::unexpected(decoder_error(kind, "the pixels are truncated."));
  }
  return dib;
}

// Tells whether a bitmap that isn't an icon gets a fourth channel.
bool dib_alpha(const Dib& dib) { return dib.alpha.mask != 0 && (dib.bpp == 16 || dib.bpp == 32); }

// Writes a palette colour as RGB from its blue-first entry. An index past the palette takes entry
// 0, so with 10 colours index 12 is drawn as the first. A fourth channel is left to the caller.
void put_index(const Dib& dib, std::uint8_t* out, std::size_t index) {
  if (index >= dib.colours) index = 0;
  if (dib.colours == 0) return;
  const std::uint8_t* entry = dib.palette.data() + index * dib.palette_entry;
  out[0] = entry[2];
  out[1] = entry[1];
  out[2] = entry[0];
}

// Uncompressed rows into `out` (channels 3 or 4, top row first).
void read_rows(const Dib& dib, std::uint8_t* out, unsigned channels) {
  for (std::uint32_t y = 0; y < dib.height; ++y) {
    // Without top_down the file's first row is the bottom one: at height 3, output row 0 comes
    // from stored row 2.
    std::uint32_t row = dib.top_down ? y : dib.height - 1 - y;
    const std::uint8_t* in = dib.pixels.data() + row * dib.row_bytes;
    std::uint8_t* px = out + std::size_t{y} * dib.width * channels;
    for (std::uint32_t x = 0; x < dib.width; ++x, px += channels) {
      switch (dib.bpp) {
        // The leftmost pixel is the highest bit: x = 9 reads bit 6 of byte 1.
        case 1: put_index(dib, px, (in[x / 8] >> (7 - x % 8)) & 1); break;
        // An even x takes the high half of the byte, an odd x the low half.
        case 4: put_index(dib, px, (in[x / 2] >> (x % 2 ? 0 : 4)) & 0xF); break;
        case 8: put_index(dib, px, in[x]); break;
        default: {
          std::uint32_t v = 0;
          if (dib.bpp == 16) v = in[x * 2] | (in[x * 2 + 1] << 8);
          if (dib.bpp == 24) v = in[x * 3] | (in[x * 3 + 1] << 8) | (in[x * 3 + 2] << 16);
          if (dib.bpp == 32) v = le32(ByteView(in + x * 4, 4), 0);
          px[0] = dib.red.get(v);
          px[1] = dib.green.get(v);
          px[2] = dib.blue.get(v);
          // Icons of 16 or 24 bits get here without an alpha mask; they start opaque and the icon
          // mask clears pixels later.
          if (channels == 4) px[3] = dib.alpha.mask ? dib.alpha.get(v) : 255;
        }
      }
      // put_index leaves the fourth byte alone, so palette icons are made opaque here.
      if (channels == 4 && dib.bpp <= 8) px[3] = 255;
    }
  }
}

// RLE4 and RLE8 into RGB rows; pixels the data skips stay black.
Status read_rle(const Dib& dib, std::uint8_t* out) {
  ByteView in = dib.pixels;
  std::size_t at = 0;
  std::uint64_t x = 0;   // wide enough that runs past the row end never bring it back into the row
  std::uint32_t y = 0;  // counted from the bottom
  bool four = dib.compression == BI_RLE4;
  // Draws when the position is inside the image and steps right either way, so pixels past the row
  // end are dropped, not wrapped to the next row.
  auto put = [&](std::size_t index) {
    if (x < dib.width && y < dib.height) {
      put_index(dib, out + (std::size_t{dib.height - 1 - y} * dib.width + x) * 3, index);
    }
    ++x;
  };
  // Ends at the end-of-bitmap code or once the top row is passed, so data that fills the image
  // needs no end code.
  while (y < dib.height) {
    if (at + 2 > in.size()) return fail("BMP: the compressed pixels are truncated.", ErrorKind::Invalid);
    // Each command is two bytes. A count above 0 is a run of `value`; a count of 0 makes `value` a
    // code or the length of a literal block.
    unsigned count = in[at];
    unsigned value = in[at + 1];
    at += 2;
    if (count > 0) {
      // Only the part inside the row is drawn: stepping through the rest cost billions of steps
      // for a few megabytes of runs past the end.
      const std::uint64_t room = x < dib.width ? dib.width - x : 0;
      const auto inside = static_cast<unsigned>(std::min<std::uint64_t>(count, room));
      // An RLE4 run alternates the two halves of the byte: count 5 with value 0x12 draws 1, 2, 1,
      // 2, 1.
      for (unsigned i = 0; i < inside; ++i) put(four ? (i % 2 ? value & 0xF : value >> 4) : value);
      // The undrawn part still moves x: at width 10, a run of 5 from x = 8 draws two pixels and
      // leaves x at 13.
      x += count - inside;
      continue;
    }
    // Code 0 ends the row, 1 ends the bitmap, and 2 moves the position by the next two bytes,
    // right and then up.
    if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      if (at + 2 > in.size()) return fail("BMP: the compressed pixels are truncated.", ErrorKind::Invalid);
      x += in[at];
      y += in[at + 1];
      at += 2;
    } else {
      // Three or more literal pixels follow. RLE4 packs two in a byte, so 5 pixels take 3 bytes.
      std::size_t bytes = four ? (value + 1) / 2 : value;
      if (at + bytes > in.size()) return fail("BMP: the compressed pixels are truncated.", ErrorKind::Invalid);
      for (unsigned i = 0; i < value; ++i) {
        std::uint8_t b = in[at + (four ? i / 2 : i)];
        put(four ? (i % 2 ? b & 0xF : b >> 4) : b);
      }
      // Literal blocks are padded to an even length, so 3 bytes advance by 4. The check above
      // covers the data bytes alone; a missing pad byte shows up as truncation if another command
      // is still needed.
      at += (bytes + 1) & ~std::size_t{1};
    }
  }
  return {};
}

// Holds a parsed bitmap and decodes it on request. The channel count is settled at construction
// and passed to the base as bytes per pixel, so the size check made on opening and the buffer
// decode() allocates agree.
class BmpDecoder final : public ImageDecoder {
 public:
  BmpDecoder(ImageKind kind, Bytes bytes, Dib dib, bool icon)
      : ImageDecoder(kind, dib.width, dib.height, icon || dib_alpha(dib) ? 4 : 3),
        bytes_(std::move(bytes)),
        dib_(dib),
        icon_(icon) {}

  Result<Orientation> orientation() override { return Orientation::Identity; }

  Result<Image> decode() override {
    unsigned channels = bytes_per_pixel();
    auto buffer = allocate_pixels(kind(), std::uint64_t{width()} * height() * channels);
    if (!buffer) return std::unexpected(buffer.error());
    if (dib_.compression == BI_RLE8 || dib_.compression == BI_RLE4) {
      if (auto done = read_rle(dib_, buffer->data()); !done) return std::unexpected(done.error());
    } else {
      read_rows(dib_, buffer->data(), channels);
    }
    // Has to follow read_rows, which sets the alpha values the mask step tests and changes. Icons
    // have four channels, as that step's indexing expects.
    if (icon_) apply_icon_mask(*buffer);
    return Image{width(), height(), static_cast<std::uint8_t>(channels), std::move(*buffer)};
  }

 private:
  // An icon's colour rows are followed by a 1-bit mask (1 = transparent). A 32-bit icon
  // carries its own alpha; when every alpha is 0 the mask decides instead.
  void apply_icon_mask(Bytes& px) {
    std::size_t count = std::size_t{width()} * height();
    if (dib_.bpp == 32) {
      bool any = false;
      for (std::size_t i = 0; i < count && !any; ++i) any = px[i * 4 + 3] != 0;
      if (any) return;
      // Made opaque first, so that the mask alone decides which pixels disappear.
      for (std::size_t i = 0; i < count; ++i) px[i * 4 + 3] = 255;
    }
    // Mask rows are padded like colour rows: 16 pixels need two bytes but take four.
    std::size_t mask_row = ((std::size_t{width()} + 31) / 32) * 4;
    std::size_t colour_bytes = dib_.row_bytes * height();
    // parse_dib guarantees the colour rows but not the mask. Without a whole mask the alpha values
    // stay as they are.
    if (dib_.pixels.size() < colour_bytes || dib_.pixels.size() - colour_bytes < mask_row * height()) return;
    ByteView mask = dib_.pixels.subspan(colour_bytes);
    for (std::uint32_t y = 0; y < height(); ++y) {
      // The mask uses the same row order as the colours.
      std::uint32_t row = dib_.top_down ? y : height() - 1 - y;
      const std::uint8_t* in = mask.data() + row * mask_row;
      for (std::uint32_t x = 0; x < width(); ++x) {
        if ((in[x / 8] >> (7 - x % 8)) & 1) px[(std::size_t{y} * width() + x) * 4 + 3] = 0;
      }
    }
  }

  // Owns the memory that the palette and pixel views in dib_ point into, so it must stay unchanged
  // while dib_ is in use.
  Bytes bytes_;
  Dib dib_;
  bool icon_;
};

// An icon entry holding a PNG: the PNG decoder over a copy of the entry's bytes.
class IcoPngDecoder final : public ImageDecoder {
 public:
  // The base is initialised before the member, so `png` is still valid when its size is read and
  // is moved afterwards.
  explicit IcoPngDecoder(std::unique_ptr<ImageDecoder> png)
      : ImageDecoder(ImageKind::Ico, png->width(), png->height(), png->bytes_per_pixel()), png_(std::move(png)) {}
  // An orientation recorded inside the PNG isn't consulted.
  Result<Orientation> orientation() override { return Orientation::Identity; }
  Result<Image> decode() override { return png_->decode(); }

 private:
  std::unique_ptr<ImageDecoder> png_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_bmp(Bytes bytes, Limits limits) {
  ByteView all(bytes);
  // The 14-byte file header plus the shortest bitmap header of 12.
  if (all.size() < 26) return std::unexpected(decoder_error(ImageKind::Bmp, "the header is truncated."));
  std::uint32_t offset = le32(all, 10);
  if (offset < 14 || offset > all.size()) return std::unexpected(decoder_error(ImageKind::Bmp, "the pixels are missing."));
  // The stored offset counts from the start of the file, but parse_dib's view starts at byte 14:
  // 54 becomes 40. An offset of exactly 14 becomes 0, which parse_dib takes as right after the
  // palette.
  auto dib = parse_dib(ImageKind::Bmp, all.subspan(14), offset - 14, false, limits);
  if (!dib) return std::unexpected(dib.error());
  if (dib->pixels.empty() && offset == 14) return std::unexpected(decoder_error(ImageKind::Bmp, "the pixels are missing."));
  Dib parsed = *dib;
  return std::make_unique<BmpDecoder>(ImageKind::Bmp, std::move(bytes), parsed, false);
}

// Opens one image of the icon, chosen from the directory. If that one is damaged or over the
// limits, the call fails without trying another.
Result<std::unique_ptr<ImageDecoder>> open_ico(Bytes bytes, Limits limits) {
  ByteView all(bytes);
  if (all.size() < 6) return std::unexpected(decoder_error(ImageKind::Ico, "the header is truncated."));
  std::size_t count = le16(all, 4);
  if (count == 0) return std::unexpected(decoder_error(ImageKind::Ico, "the file has no image."));
  // A 6-byte header and 16 bytes per entry: two entries need 38 bytes.
  if (6 + count * 16 > all.size()) return std::unexpected(decoder_error(ImageKind::Ico, "the directory is truncated."));
  // The largest entry, the deeper one among equals.
  std::size_t best = 0;
  std::uint64_t best_area = 0;
  unsigned best_bpp = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = 6 + i * 16;
    // A side is one byte in the directory, with 0 standing for 256.
    std::uint64_t w = all[at] ? all[at] : 256;
    std::uint64_t h = all[at + 1] ? all[at + 1] : 256;
    unsigned bpp = le16(all, at + 6);
    // Strict comparisons keep the earlier entry when size and depth are both equal.
    if (w * h > best_area || (w * h == best_area && bpp > best_bpp)) {
      best = i;
      best_area = w * h;
      best_bpp = bpp;
    }
  }
  std::size_t at = 6 + best * 16;
  std::uint32_t size = le32(all, at + 8);
  std::uint32_t offset = le32(all, at + 12);
  // The offset is tested first, so the subtraction that bounds the size can't wrap.
  if (offset > all.size() || size > all.size() - offset || size == 0) {
    return std::unexpected(decoder_error(ImageKind::Ico, "an image lies outside the file."));
  }
  ByteView entry = all.subspan(offset, size);
  if (sniff_image_kind(entry) == ImageKind::Png) {
    auto png = open_png(Bytes(entry.begin(), entry.end()), limits);
    if (!png) return std::unexpected(png.error());
    return std::make_unique<IcoPngDecoder>(std::move(*png));
  }
  // The entry has no file header, so the pixels are found after the palette. The sides come from
  // the bitmap's own header; those in the directory served just for the choice.
  auto dib = parse_dib(ImageKind::Ico, entry, 0, true, limits);
  if (!dib) return std::unexpected(dib.error());
  // The bitmap views the entry inside `bytes`, whose buffer moves with it.
  Dib parsed = *dib;
  return std::make_unique<BmpDecoder>(ImageKind::Ico, std::move(bytes), parsed, true);
}

}  // namespace ostrel::gallery::detail
