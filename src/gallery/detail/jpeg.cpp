// JPEG decoding with libjpeg-turbo.

#include <algorithm>
#include <cstring>

#include "gallery/detail/formats.hpp"
#include "gallery/detail/jpeg_error.hpp"

namespace ostrel::gallery::detail {

namespace {

// A hostile progressive file can carry thousands of tiny scans that each cost a pass over the
// whole coefficient buffer; real files have at most a few dozen.
constexpr int MAX_SCANS = 500;

// libjpeg requires that error_exit doesn't return, so this jumps back to the latest setjmp. The
// cast from info->err works because `pub` is the first member of JpegErrorManager.
void on_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Replaces the library's handler for warnings and trace messages. Damage that libjpeg only warns
// about therefore doesn't stop a decode.
void on_message(j_common_ptr, int) {}

// libjpeg keeps pointers from `info` to `errors` and `progress`, so a Session must not be copied
// or moved; only the unique_ptr that owns it changes hands.
struct Session {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  jpeg_progress_mgr progress;
  // Set once jpeg_create_decompress has succeeded; tells open_jpeg whether a failed header leaves
  // an object to destroy.
  bool created;
};

// Called by libjpeg during its work. Scan 500 still passes; scan 501 ends the decode through the
// same jump as a library error.
void on_progress(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  if (info->input_scan_number > MAX_SCANS) {
    auto* errors = reinterpret_cast<JpegErrorManager*>(info->err);
    std::snprintf(errors->message, sizeof errors->message, "too many scans in the file.");
    std::longjmp(errors->jump, 1);
  }
}

// No C++ objects live in these frames (see jpeg_error.hpp).
bool read_header(Session* s, const unsigned char* data, unsigned long size, long max_memory) {
  // The handlers and the jump point must be in place before the create call, which can itself
  // report an error.
  s->info.err = install_jpeg_errors(&s->errors);
  if (setjmp(s->errors.jump)) return false;
  jpeg_create_decompress(&s->info);
  s->created = true;
  // Creating the object clears its other fields and sets up the memory manager, so the limit and
  // the progress hook can only be set after it.
  s->info.mem->max_memory_to_use = max_memory;
  s->progress.progress_monitor = on_progress;
  s->info.progress = &s->progress;
  jpeg_mem_src(&s->info, data, size);
  // Markers are dropped unless saving is requested before the header is read. The length limit is
  // large enough to keep an APP1 segment whole for orientation().
  jpeg_save_markers(&s->info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&s->info, TRUE);
  return true;
}

bool read_pixels(Session* s, unsigned char* out, std::size_t row_bytes) {
  if (setjmp(s->errors.jump)) return false;
  jpeg_start_decompress(&s->info);
  // jpeg_read_scanlines advances output_scanline, which serves as both loop counter and row
  // offset.
  while (s->info.output_scanline < s->info.output_height) {
    JSAMPROW row = out + s->info.output_scanline * row_bytes;
    jpeg_read_scanlines(&s->info, &row, 1);
  }
  // Releases the working memory of this image but keeps the object valid for
  // jpeg_destroy_decompress.
  jpeg_abort_decompress(&s->info);
  return true;
}

class JpegDecoder final : public ImageDecoder {
 public:
  // The base class is initialised before s_, so `session` can still be read here although it is
  // moved from below.
  JpegDecoder(Bytes bytes, std::unique_ptr<Session> session, unsigned components)
      : ImageDecoder(ImageKind::Jpeg, session->info.image_width, session->info.image_height, components),
        bytes_(std::move(bytes)),
        s_(std::move(session)) {}
  ~JpegDecoder() override { jpeg_destroy_decompress(&s_->info); }

  // Must run before decode(): the abort in read_pixels empties the marker list. APP1 also carries
  // other data such as XMP, so the signature is compared as well as the marker.
  Result<Orientation> orientation() override {
    for (jpeg_saved_marker_ptr m = s_->info.marker_list; m != nullptr; m = m->next) {
      if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
        return exif_orientation(ByteView(m->data, m->data_length));
      }
    }
    return Orientation::Identity;
  }

  Result<Image> decode() override {
    unsigned channels;
    // libjpeg converts YCCK to CMYK but not to RGB, so both four-ink cases come out as CMYK and
    // are turned into RGB below. `channels` must match the chosen output space, because it sets
    // the buffer size and the row stride.
    switch (s_->info.jpeg_color_space) {
      case JCS_GRAYSCALE: s_->info.out_color_space = JCS_GRAYSCALE; channels = 1; break;
      case JCS_CMYK:
      case JCS_YCCK: s_->info.out_color_space = JCS_CMYK; channels = 4; break;
      default: s_->info.out_color_space = JCS_RGB; channels = 3; break;
    }
    auto buffer = allocate_pixels(ImageKind::Jpeg, std::uint64_t{width()} * height() * channels);
    if (!buffer) return std::unexpected(buffer.error());
    if (!read_pixels(s_.get(), buffer->data(), std::size_t{width()} * channels)) {
      return std::unexpected(decoder_error(ImageKind::Jpeg, s_->errors.message));
    }
    Image image{width(), height(), 3, {}};
    if (channels == 4) {
      // Adobe writes CMYK inverted; each colour is the product of its ink and the black.
      Bytes& px = *buffer;
      std::size_t n = std::size_t{width()} * height();
      // Works in place: pixel i is written at 3i and read from 4i, so writing never passes
      // reading, and k is taken first. With 255 meaning no ink, a colour of 200 and a black of 128
      // give (200 * 128 + 127) / 255 = 100.
      for (std::size_t i = 0; i < n; ++i) {
        unsigned k = px[i * 4 + 3];
        px[i * 3 + 0] = static_cast<std::uint8_t>((px[i * 4 + 0] * k + 127) / 255);
        px[i * 3 + 1] = static_cast<std::uint8_t>((px[i * 4 + 1] * k + 127) / 255);
        px[i * 3 + 2] = static_cast<std::uint8_t>((px[i * 4 + 2] * k + 127) / 255);
      }
      px.resize(n * 3);
    } else {
      image.channels = static_cast<std::uint8_t>(channels);
    }
    image.pixels = std::move(*buffer);
    return image;
  }

 private:
  Bytes bytes_;  // libjpeg reads from here
  std::unique_ptr<Session> s_;
};

}  // namespace

jpeg_error_mgr* install_jpeg_errors(JpegErrorManager* errors) {
  jpeg_error_mgr* pub = jpeg_std_error(&errors->pub);
  pub->error_exit = on_error;
  pub->emit_message = on_message;
  errors->message[0] = '\0';
  return pub;
}

Result<std::unique_ptr<ImageDecoder>> open_jpeg(Bytes bytes, Limits limits) {
  auto session = std::make_unique<Session>();
  // Clears `created` and the library structs before the first call that can jump.
  std::memset(session.get(), 0, sizeof(Session));
  long max_memory = static_cast<long>(std::min<std::uint64_t>(limits.max_memory, 1ull << 40));
  if (!read_header(session.get(), bytes.data(), bytes.size(), max_memory)) {
    Error error = decoder_error(ImageKind::Jpeg, session->errors.message);
    if (session->created) jpeg_destroy_decompress(&session->info);
    return std::unexpected(std::move(error));
  }
  const auto& info = session->info;
  if (info.image_width > limits.max_side || info.image_height > limits.max_side) {
    Error error = side_limit_error(ImageKind::Jpeg, info.image_width, info.image_height, limits.max_side);
    jpeg_destroy_decompress(&session->info);
    return std::unexpected(std::move(error));
  }
  unsigned components = info.num_components >= 1 && info.num_components <= 4 ? info.num_components : 3;
  // libjpeg still points into the buffer of `bytes`, so the decoder takes it over together with
  // the session.
  return std::make_unique<JpegDecoder>(std::move(bytes), std::move(session), components);
}

}  // namespace ostrel::gallery::detail
