/*
 * Turns raw pixels in memory into the bytes of image files and makes simple test pictures to feed
 * in. PNG, JPEG, GIF, WebP and TIFF go through their libraries, while BMP, ICO and the header-only
 * PNG are assembled by appending integers and chunks to a byte vector. Pixels are one byte per
 * channel in rows without padding, top row first, and the encoders rely on that layout. Nothing is
 * kept between calls, but the TIFF encoder passes through a scratch file that it leaves on disk.
 */
#include "gallery/fixtures.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace ostrel::testing::images {

// Low byte first, so 0x0112 becomes 12 01. Bits above the sixteenth are dropped silently, so the
// caller must keep the value in range.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
// Writing the low half first keeps the whole number little-endian: 0x00FF0000 comes out as 00 00
// FF 00.
void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

namespace {
// PNG stores its integers most significant byte first, unlike BMP and ICO: 460 becomes 00 00 01
// CC.
void put32be(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((v >> shift) & 0xFF);
}
}  // namespace

// The length counts the body alone, while the CRC covers type and body. An empty body therefore
// still makes a 12-byte chunk. `type` must point to at least four characters.
void png_chunk(Bytes& out, const char* type, const Bytes& body) {
  put32be(out, static_cast<std::uint32_t>(body.size()));
  // Taken after the length is written, so that the CRC leaves the length out.
  std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32be(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

namespace {
// libpng hands over the file in pieces; the io pointer is the vector that png() registered.
void on_png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Has to exist although it does nothing: given a null flush function, libpng may fall back to one
// that treats the io pointer as a FILE.
void on_png_flush(png_structp) {}

// The DIB rows of an image, bottom row first: 24-bit BGR, or 32-bit BGRA.
Bytes dib_rows(const Image& image, bool alpha) {
  Bytes out;
  unsigned bpp = alpha ? 4 : 3;
  // DIB rows are padded to a multiple of four bytes. Three 24-bit pixels are 72 bits, (72 + 31) /
  // 32 = 3 words, so 9 bytes of colour take a 12-byte row.
  std::size_t row = ((image.width * bpp * 8 + 31) / 32) * 4;
  // The test comes before the decrement, so the unsigned y runs from height - 1 down to 0 and a
  // height of 0 gives no rows.
  for (std::uint32_t y = image.height; y-- > 0;) {
    std::size_t start = out.size();
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = pixel(image, x, y);
      // In a two-channel image p[1] is alpha, so grey has to be repeated from p[0] for green and
      // blue.
      bool grey = image.channels <= 2;
      std::uint8_t r = p[0], g = grey ? p[0] : p[1], b = grey ? p[0] : p[2];
      out.push_back(b);
      out.push_back(g);
      out.push_back(r);
      if (alpha) out.push_back(image.has_alpha() ? p[image.channels - 1] : 255);
    }
    out.resize(start + row, 0);
  }
  return out;
}

}  // namespace

// Widening y first keeps the product out of 32-bit arithmetic. Coordinates aren't checked, and the
// pointer is good only while the image's buffer stays in place. In an RGB image 4 wide, pixel (2,
// 1) starts at byte (4 + 2) * 3 = 18.
const std::uint8_t* pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels.data() + (std::size_t{y} * image.width + x) * image.channels;
}

// The generator starts from the same state on each call, so equal arguments give equal bytes,
// noise included.
Image pattern(std::uint32_t width, std::uint32_t height, std::uint8_t channels, bool noise) {
  Image image{width, height, channels, Bytes(std::size_t{width} * height * channels)};
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * channels;
      for (unsigned c = 0; c < channels; ++c) {
        // The first channel rises from left to right, the second from top to bottom and the third
        // along the diagonal. A width of 3 gives 0, 127, 255 in the first. The max() calls avoid
        // dividing by zero when a side is 1.
        unsigned v = (c % 3 == 0 ? x * 255 / std::max(1u, width - 1) : c % 3 == 1 ? y * 255 / std::max(1u, height - 1)
                                                                                  : (x + y) * 127 / std::max(1u, width + height));
        if (noise) {
          // Unsigned overflow wraps by definition. The top byte is used because the low bits of
          // such a generator repeat after short cycles.
          state = state * 1664525u + 1013904223u;
          v = (v + (state >> 24)) & 0xFF;
        }
        p[c] = static_cast<std::uint8_t>(v);
      }
      // Alpha overwrites whatever gradient or noise was stored there, so these pictures are fully
      // opaque.
      if (channels == 2 || channels == 4) p[channels - 1] = 255;
    }
  }
  return image;
}

// The length of the list sets the channel count: {0} is grey and {0, 0, 0, 0} is transparent RGBA.
// The bytes are filled by cycling through the list.
Image solid(std::uint32_t width, std::uint32_t height, std::initializer_list<std::uint8_t> px) {
  auto channels = static_cast<std::uint8_t>(px.size());
  Image image{width, height, channels, Bytes(std::size_t{width} * height * channels)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = *(px.begin() + i % channels);
  return image;
}

Bytes png(const Image& image, bool interlaced) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must be set before the calls below; an
  // error ends the process.
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, on_png_write, on_png_flush);
  // Indexed by channel count, 1 to 4; slot 0 only fills the place.
  static constexpr int TYPES[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                  PNG_COLOR_TYPE_RGBA};
  png_set_IHDR(png, info, image.width, image.height, 8, TYPES[image.channels],
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // png_write_image takes pointers to the whole picture because an interlaced file needs several
  // passes over the rows.
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pixels.data()) + std::size_t{y} * image.width * image.channels;
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The size is written unchecked, so a 45-byte result (8 signature, 25 IHDR, 12 IDAT) can claim
// huge dimensions.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", {});
  return out;
}

Bytes jpeg(const Image& image, int quality, std::optional<std::uint16_t> orientation) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  // The error manager must be in place before the compressor is created. The standard one exits
  // the process on a fatal error.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer makes the library allocate it with malloc and grow it as needed,
  // hence std::free below. Pointer and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = image.channels == 1 ? 1 : 3;
  info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Defaults depend on the input colour space set above, and would undo a quality set before them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  // Extra markers have to come after jpeg_start_compress and before the first scanline.
  if (orientation) {
    // "Exif\0\0", a little-endian TIFF header and one IFD entry: tag 0x0112, SHORT, 1 value.
    Bytes exif{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    // The SHORT fills half of the four-byte value field; two of the six zeros complete it and the
    // other four say that no further IFD follows.
    put16(exif, *orientation);
    exif.insert(exif.end(), {0, 0, 0, 0, 0, 0});
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  std::size_t stride = std::size_t{image.width} * image.channels;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

Bytes gif(const Image& image) {
  std::map<std::uint32_t, int> palette;
  std::vector<GifByteType> indices(std::size_t{image.width} * image.height);
  int transparent = -1;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = pixel(image, x, y);
      bool grey = image.channels <= 2;
      bool clear = image.has_alpha() && p[image.channels - 1] == 0;
      // The top byte sets the transparent key apart from opaque colours, even black, whose key is
      // 0. Pixels with alpha 0 share this one entry whatever their colour; other alpha values
      // count as opaque.
      std::uint32_t key = clear ? 0xFF000000u
                                : (std::uint32_t{p[0]} << 16) | ((grey ? p[0] : p[1]) << 8) | (grey ? p[0] : p[2]);
      // The size is read before the insertion, so a new colour gets the next free index, and a
      // known one keeps its own. The 257th colour would get index 256 and throws.
      auto [it, added] = palette.emplace(key, static_cast<int>(palette.size()));
      if (it->second > 255) throw std::runtime_error("too many colours for a GIF fixture");
      if (clear) transparent = it->second;
      indices[std::size_t{y} * image.width + x] = static_cast<GifByteType>(it->second);
    }
  }
  // A GIF colour table has a power of two entries, at least 2 here; five colours take a table of
  // 8.
  int colours = 2;
  while (colours < static_cast<int>(palette.size())) colours *= 2;
  ColorMapObject* map = GifMakeMapObject(colours, nullptr);
  for (auto [key, index] : palette) {
    map->Colors[index] = {static_cast<GifByteType>(key >> 16), static_cast<GifByteType>(key >> 8),
                          static_cast<GifByteType>(key)};
  }
  Bytes out;
  auto write = [](GifFileType* file, const GifByteType* data, int length) {
    auto* sink = static_cast<Bytes*>(file->UserData);
    sink->insert(sink->end(), data, data + length);
    return length;
  };
  int error = 0;
  GifFileType* file = EGifOpen(&out, write, &error);
  // Transparency needs the GIF89 version, which has to be chosen before the screen descriptor
  // writes the header.
  EGifSetGifVersion(file, true);
  EGifPutScreenDesc(file, static_cast<int>(image.width), static_cast<int>(image.height), 8, 0, map);
  // The control extension applies to the image after it, so it must precede the image descriptor.
  if (transparent >= 0) {
    GraphicsControlBlock control{0, false, 0, transparent};
    GifByteType block[4];
    EGifGCBToExtension(&control, block);
    EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, 4, block);
  }
  EGifPutImageDesc(file, 0, 0, static_cast<int>(image.width), static_cast<int>(image.height), false, nullptr);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    EGifPutLine(file, indices.data() + std::size_t{y} * image.width, static_cast<int>(image.width));
  }
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

Bytes webp(const Image& image) {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  Image rgb = image;
  if (image.channels <= 2) {
    rgb = Image{image.width, image.height, static_cast<std::uint8_t>(image.channels == 2 ? 4 : 3), {}};
    for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i) {
      const std::uint8_t* p = image.pixels.data() + i * image.channels;
      rgb.pixels.insert(rgb.pixels.end(), {p[0], p[0], p[0]});
      if (image.channels == 2) rgb.pixels.push_back(p[1]);
    }
  }
  int stride = static_cast<int>(rgb.width * rgb.channels);
  // Fully transparent pixels may lose their colour values, since the library's defaults let it
  // alter them. A size of 0 means failure and gives an empty result.
  size = rgb.channels == 4
             ? WebPEncodeLosslessRGBA(rgb.pixels.data(), static_cast<int>(rgb.width), static_cast<int>(rgb.height), stride, &data)
             : WebPEncodeLosslessRGB(rgb.pixels.data(), static_cast<int>(rgb.width), static_cast<int>(rgb.height), stride, &data);
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

// The orientation is only recorded as a tag; the pixels are stored as given. An existing file at
// `scratch` is overwritten.
Bytes tiff(const Image& image, const std::filesystem::path& scratch, std::uint16_t orientation, TiffForm form) {
  TIFF* file = TIFFOpen(scratch.c_str(), "w");
  TIFFSetField(file, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(file, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, image.channels);
  TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(file, TIFFTAG_PHOTOMETRIC, image.channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(file, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(file, TIFFTAG_COMPRESSION, form.compression);
  // Marks the last channel as alpha that hasn't been multiplied into the colours.
  if (image.has_alpha()) {
    std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(file, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (!form.tiled) {
    for (std::uint32_t y = 0; y < image.height; ++y) {
      TIFFWriteScanline(file, const_cast<std::uint8_t*>(pixel(image, 0, y)), y, 0);
    }
  } else {
    // TIFF tile sides must be multiples of 16.
    constexpr std::uint32_t SIDE = 16;
    TIFFSetField(file, TIFFTAG_TILEWIDTH, SIDE);
    TIFFSetField(file, TIFFTAG_TILELENGTH, SIDE);
    const std::size_t channels = static_cast<std::size_t>(image.channels);
    for (std::uint32_t ty = 0; ty < image.height; ty += SIDE) {
      for (std::uint32_t tx = 0; tx < image.width; tx += SIDE) {
        Bytes tile(SIDE * SIDE * channels, 0);  // edge tiles padded
        for (std::uint32_t y = ty; y < std::min(image.height, ty + SIDE); ++y) {
          const std::size_t row = std::min(image.width - tx, SIDE) * channels;
          // The source steps by image width and the tile by SIDE. For a width of 20 the second
          // tile takes 4 columns per row and keeps zeros in the other 12.
          std::copy_n(pixel(image, tx, y), row, tile.begin() + static_cast<std::ptrdiff_t>((y - ty) * SIDE * channels));
        }
        TIFFWriteTile(file, tile.data(), tx, ty, 0, 0);
      }
    }
  }
  // Closing writes out what is still pending, so the file is read back only afterwards.
  TIFFClose(file);
  std::ifstream in(scratch, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes bmp(const Image& image) {
  bool alpha = image.has_alpha();
  Bytes rows = dib_rows(image, alpha);
  // The larger header is the 40-byte one plus four 4-byte masks, so the pixels start at byte 54 or
  // 70.
  std::uint32_t header = alpha ? 56 : 40;
  Bytes out{'B', 'M'};
  put32(out, 14 + header + static_cast<std::uint32_t>(rows.size()));
  put32(out, 0);
  put32(out, 14 + header);
  put32(out, header);
  put32(out, image.width);
  // A positive height means bottom row first, the order dib_rows produces.
  put32(out, image.height);
  put16(out, 1);
  put16(out, alpha ? 32 : 24);
  put32(out, alpha ? 3 : 0);  // BI_BITFIELDS with masks for alpha
  put32(out, static_cast<std::uint32_t>(rows.size()));
  put32(out, 2835);
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  if (alpha) {
    // Red, green, blue, alpha: read as little-endian words, these masks match the B, G, R, A bytes
    // of the rows.
    put32(out, 0x00FF0000);
    put32(out, 0x0000FF00);
    put32(out, 0x000000FF);
    put32(out, 0xFF000000);
  }
  out.insert(out.end(), rows.begin(), rows.end());
  return out;
}

Bytes ico(const Image& image, bool png_inside) {
  Bytes body;
  if (png_inside) {
    body = png(image);
  } else {
    Bytes rows = dib_rows(image, true);
    put32(body, 40);
    put32(body, image.width);
    // The height in an icon's DIB counts the colour rows and the mask rows together, so 16 is
    // stored as 32.
    put32(body, image.height * 2);
    put16(body, 1);
    put16(body, 32);
    for (int i = 0; i < 6; ++i) put32(body, 0);
    body.insert(body.end(), rows.begin(), rows.end());
    // The mask has one bit per pixel, in rows padded to four bytes: a width of 33 takes 8. Zero
    // bits mask nothing out, leaving transparency to alpha.
    std::size_t mask_row = ((image.width + 31) / 32) * 4;
    body.resize(body.size() + mask_row * image.height, 0);
  }
  Bytes out;
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  // The field is a single byte in which 0 stands for 256; larger sides are also written as 0.
  out.push_back(static_cast<std::uint8_t>(image.width >= 256 ? 0 : image.width));
  out.push_back(static_cast<std::uint8_t>(image.height >= 256 ? 0 : image.height));
  out.push_back(0);
  out.push_back(0);
  put16(out, 1);
  put16(out, 32);
  put32(out, static_cast<std::uint32_t>(body.size()));
  // The image starts after the 6-byte header and the single 16-byte directory entry.
  put32(out, 22);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace ostrel::testing::images
