/*
 * Converts pixels to RGBA, resamples them and writes them as PNG through libpng. encode_png owns
 * the output buffer and the libpng structs, while write_rows makes the calls that can fail by a
 * jump. The callbacks reach the output and the error text through one WriteSession, and encode_png
 * frees the structs after success and failure alike.
 */
#include "gallery/picture.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <new>
#include <string>

#include "gallery/detail/pixels.hpp"

namespace ostrel::gallery {

namespace {

// libpng reports errors by longjmp: the function that sets the jump point holds no C++ object
// with a destructor, and keeps its state in this plain struct.
struct WriteSession {
  png_structp png;
  png_infop info;
  Bytes* out;  // owned by the caller
  char message[256];
};

// libpng requires that an error handler never returns, so this one ends in a jump once the text is
// stored, cut to 255 characters if longer.
void on_write_error(png_structp png, png_const_charp text) {
  auto* s = static_cast<WriteSession*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", text ? text : "encoder error");
  png_longjmp(png, 1);
}

void on_write_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* s = static_cast<WriteSession*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    s->out->insert(s->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    grown = false;
  } catch (const std::length_error&) {
    grown = false;
  }
  // Raised outside the handlers: no C++ exception may pass through libpng's C frames, and a jump
  // out of a catch block would skip the end of its exception.
  if (!grown) png_error(png, "not enough memory for the picture");
}

void on_flush(png_structp) {}

int colour_type(unsigned channels) {
  switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGBA;
  }
}

bool write_rows(WriteSession* s, const Image* image, int compression) {
  // setjmp gives 0 on the way in; a later error lands here again with 1, so a failure in the calls
  // below ends as false.
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_write_fn(s->png, s, on_write, on_flush);
  png_set_compression_level(s->png, compression);
  png_set_IHDR(s->png, s->info, image->width, image->height, 8, colour_type(image->channels), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(s->png, s->info);
  // Rows are packed without padding: 3 px of RGB make a stride of 9, so row 1 starts at byte 9.
  const std::size_t stride = std::size_t{image->width} * image->channels;
  for (std::uint32_t y = 0; y < image->height; ++y) {
    png_write_row(s->png, image->pixels.data() + std::size_t{y} * stride);
  }
  png_write_end(s->png, s->info);
  return true;
}

}  // namespace

Image to_rgba(Image image) {
  if (image.channels == 4) return image;
  const std::size_t count = std::size_t{image.width} * image.height;
  const unsigned c = image.channels;
  Bytes rgba(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* px = image.pixels.data() + i * c;
    const bool grey = c <= 2;
    rgba[i * 4 + 0] = px[0];
    rgba[i * 4 + 1] = grey ? px[0] : px[1];
    rgba[i * 4 + 2] = grey ? px[0] : px[2];
    // Two-channel input brings its own alpha: grey 80 with alpha 128 becomes 80, 80, 80, 128.
    rgba[i * 4 + 3] = c == 2 ? px[1] : 255;
  }
  return Image{image.width, image.height, 4, std::move(rgba)};
}

Image resize_picture(const Image& image, std::uint32_t width, std::uint32_t height) {
  return detail::resize_triangle(image, width, height);
}

Result<Bytes> encode_png(const Image& image, int compression) {
  // libpng takes each row as a bare pointer without a length, so the buffer must match the stated
  // size exactly: 3 x 2 px of RGB need 18 bytes.
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != std::size_t{image.width} * image.height * image.channels) {
    return fail("PNG: the pixels don't match the picture's size.", ErrorKind::Invalid);
  }
  Bytes out;
  WriteSession s{};
  s.out = &out;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, on_write_error, on_write_warning);
  if (s.png == nullptr) return fail("PNG: the encoder couldn't start.");
  s.info = png_create_info_struct(s.png);
  const bool written = s.info != nullptr && write_rows(&s, &image, compression);
  png_destroy_write_struct(&s.png, s.info ? &s.info : nullptr);
  if (!written) return fail("PNG: " + std::string(s.message[0] ? s.message : "the encoder couldn't start."));
  return out;
}

}  // namespace ostrel::gallery
