// PNG decoding with libpng.

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "gallery/detail/formats.hpp"

namespace ostrel::gallery::detail {

namespace {

// libpng reports errors by longjmp: the functions below that set the jump point hold no C++
// objects with destructors, and keep their state in this plain struct.
struct Session {
  // Null until open_png creates them; from then on whoever holds the session has to destroy both.
  png_structp png;
  png_infop info;
  const unsigned char* data;
  std::size_t size;
  // Index of the next unread byte. It stays at or below size, so size - pos in on_read can't wrap.
  std::size_t pos;
  char message[256];
};

// libpng requires this handler not to return. The text is copied into the session, cut to 255
// characters, then control jumps to the setjmp of the wrapper now running. Each wrapper sets its
// own point, because a jump into a function that has already returned is undefined.
void on_error(png_structp png, png_const_charp text) {
  auto* s = static_cast<Session*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", text ? text : "damaged data");
  png_longjmp(png, 1);
}

// Warnings leave decoding running; an empty handler keeps libpng from printing them to stderr.
void on_warning(png_structp, png_const_charp) {}

// Compares with what is left instead of adding to pos, which could overflow: with size 100 and pos
// 90, a request for 20 exceeds the remaining 10 and ends in on_error before anything is copied.
void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* s = static_cast<Session*>(png_get_io_ptr(png));
  if (length > s->size - s->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, s->data + s->pos, length);
  s->pos += length;
}

// The limits, the chunk rule and the read callback must be in place before png_read_info, which
// parses everything up to the first pixel data.
bool read_header(Session* s, std::uint32_t max_side, std::uint64_t max_memory) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_user_limits(s->png, max_side, max_side);
  // Ancillary chunks (compressed text, colour profiles) keep libpng's own cap of 8 MB.
  png_set_chunk_malloc_max(s->png, static_cast<png_alloc_size_t>(std::min<std::uint64_t>(max_memory, 8'000'000)));
  // That cap is per chunk, and libpng inflates and keeps every text chunk before the pixels:
  // hundreds of them held gigabytes. No text is used, so they are passed over.
  static constexpr png_byte TEXT_CHUNKS[] = "tEXt\0zTXt\0iTXt";
  // The list is read as 5-byte entries, four letters and a NUL; the literal's own terminator
  // closes the third.
  png_set_keep_unknown_chunks(s->png, PNG_HANDLE_CHUNK_NEVER, TEXT_CHUNKS, 3);
  png_set_read_fn(s->png, s, on_read);
  png_read_info(s->png, s->info);
  return true;
}

// Sets the transforms to 8-bit grey, grey and alpha, RGB or RGBA, and reads every row.
bool read_pixels(Session* s, png_bytep* rows) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_read_image(s->png, rows);
  return true;
}

// Runs once, between read_header and read_pixels. Palettes become RGB, grey below 8 bits becomes
// 8-bit, tRNS becomes an alpha channel, and 16-bit samples are scaled down to 8.
bool set_transforms(Session* s, unsigned* channels) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_expand(s->png);
  png_set_scale_16(s->png);
  png_set_interlace_handling(s->png);
  // Has to follow the transforms: from here the channel count and row size describe the output. A
  // 100-pixel row of 16-bit RGB goes from 600 bytes to 300.
  png_read_update_info(s->png, s->info);
  *channels = png_get_channels(s->png, s->info);
  return true;
}

class PngDecoder final : public ImageDecoder {
 public:
  PngDecoder(Bytes bytes, std::unique_ptr<Session> session, std::uint32_t width, std::uint32_t height,
             unsigned bytes_per_pixel)
      : ImageDecoder(ImageKind::Png, width, height, bytes_per_pixel), bytes_(std::move(bytes)), s_(std::move(session)) {}
  // Runs before the members are destroyed, so the session and the input bytes still exist while
  // libpng frees its structs.
  ~PngDecoder() override { png_destroy_read_struct(&s_->png, &s_->info, nullptr); }

  Result<Orientation> orientation() override {
    png_uint_32 length = 0;
    png_bytep exif = nullptr;
    // The bytes belong to the info struct, so they are not freed here. An eXIf chunk placed after
    // the pixels has not been read yet and leaves the identity.
    if (png_get_eXIf_1(s_->png, s_->info, &length, &exif) != 0 && exif != nullptr) {
      return exif_orientation(ByteView(exif, length));
    }
    return Orientation::Identity;
  }

  Result<Image> decode() override {
    unsigned channels = 0;
    if (!set_transforms(s_.get(), &channels)) return std::unexpected(decoder_error(ImageKind::Png, s_->message));
    if (channels < 1 || channels > 4) return std::unexpected(decoder_error(ImageKind::Png, "unsupported colour type."));
    std::size_t row_bytes = std::size_t{width()} * channels;
    // libpng writes its own row size through each pointer, so a row longer than the one computed
    // here would run past the buffer.
    if (png_get_rowbytes(s_->png, s_->info) != row_bytes) {
      return std::unexpected(decoder_error(ImageKind::Png, "unsupported colour type."));
    }
    auto buffer = allocate_pixels(ImageKind::Png, std::uint64_t{row_bytes} * height());
    if (!buffer) return std::unexpected(buffer.error());
    // The buffer and the row table live here and not in read_pixels, so a longjmp there skips no
    // destructor.
    std::vector<png_bytep> rows;
    try {
      rows.resize(height());
    } catch (const std::bad_alloc&) {
      return std::unexpected(decoder_error(ImageKind::Png, "not enough memory for the pixels."));
    }
    for (std::uint32_t y = 0; y < height(); ++y) rows[y] = buffer->data() + y * row_bytes;
    if (!read_pixels(s_.get(), rows.data())) return std::unexpected(decoder_error(ImageKind::Png, s_->message));
    return Image{width(), height(), static_cast<std::uint8_t>(channels), std::move(*buffer)};
  }

 private:
  Bytes bytes_;
  std::unique_ptr<Session> s_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_png(Bytes bytes, Limits limits) {
  auto session = std::make_unique<Session>();
  std::memset(session.get(), 0, sizeof(Session));
  Session* s = session.get();
  // libpng is given the session's address and reads through this pointer. The session is on the
  // heap, so moving its unique_ptr is harmless; moving Bytes into the decoder must likewise keep
  // its buffer where it is.
  s->data = bytes.data();
  s->size = bytes.size();
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, on_error, on_warning);
  if (s->png == nullptr) return std::unexpected(decoder_error(ImageKind::Png, "couldn't start the decoder."));
  s->info = png_create_info_struct(s->png);
  if (s->info == nullptr) {
    png_destroy_read_struct(&s->png, nullptr, nullptr);
    return std::unexpected(decoder_error(ImageKind::Png, "couldn't start the decoder."));
  }
  // libpng refuses sides above the user limits while it reads the header.
  if (!read_header(s, limits.max_side, limits.max_memory)) {
    Error error = decoder_error(ImageKind::Png, s->message);
    // No decoder owns the structs yet, so this path frees them itself.
    png_destroy_read_struct(&s->png, &s->info, nullptr);
    return std::unexpected(std::move(error));
  }
  png_uint_32 width = png_get_image_width(s->png, s->info);
  png_uint_32 height = png_get_image_height(s->png, s->info);
  int type = png_get_color_type(s->png, s->info);
  int depth = png_get_bit_depth(s->png, s->info);
  bool transparency = png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0;
  unsigned channels = 0;
  switch (type) {
    case PNG_COLOR_TYPE_GRAY: channels = transparency ? 2 : 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_PALETTE: channels = transparency ? 4 : 3; break;
    case PNG_COLOR_TYPE_RGB: channels = transparency ? 4 : 3; break;
    default: channels = 4; break;
  }
  // Counts channels as decode will deliver them but at the stored depth: 16-bit RGB with tRNS
  // gives 4 x 2 = 8, while a 1-bit palette without it gives 3.
  unsigned bytes_per_pixel = channels * (depth == 16 ? 2 : 1);
  return std::make_unique<PngDecoder>(std::move(bytes), std::move(session), width, height, bytes_per_pixel);
}

}  // namespace ostrel::gallery::detail
