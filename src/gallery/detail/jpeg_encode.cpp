// Baseline JPEG encoding with libjpeg-turbo: Y, Cb, Cr each sampled 1 x 1, the standard
// quantisation tables scaled by the IJG quality rule, the standard Huffman tables.

#include <cstdlib>
#include <cstring>

#include "gallery/detail/jpeg_encode.hpp"
#include "gallery/detail/formats.hpp"
#include "gallery/detail/jpeg_error.hpp"

namespace ostrel::gallery::detail {

namespace {

struct Session {
  jpeg_compress_struct info;
  JpegErrorManager errors;
  unsigned char* out;
  unsigned long out_size;
  bool created;
};

// No C++ objects live in this frame (see jpeg_error.hpp).
bool compress(Session* s, const unsigned char* rgb, unsigned width, unsigned height, int quality) {
  s->info.err = install_jpeg_errors(&s->errors);
  if (setjmp(s->errors.jump)) return false;
  jpeg_create_compress(&s->info);
  s->created = true;
  jpeg_mem_dest(&s->info, &s->out, &s->out_size);
  s->info.image_width = width;
  s->info.image_height = height;
  s->info.input_components = 3;
  s->info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&s->info);
  jpeg_set_colorspace(&s->info, JCS_YCbCr);
  for (int i = 0; i < s->info.num_components; ++i) {
    s->info.comp_info[i].h_samp_factor = 1;
    s->info.comp_info[i].v_samp_factor = 1;
  }
  // Scales tables K.1 and K.2: 5000 / q below 50, else 200 - 2q percent, clamped to 1..255.
  jpeg_set_quality(&s->info, quality, TRUE);
  s->info.optimize_coding = FALSE;
  s->info.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&s->info, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (s->info.next_scanline < s->info.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb + s->info.next_scanline * stride);
    jpeg_write_scanlines(&s->info, &row, 1);
  }
  jpeg_finish_compress(&s->info);
  return true;
}

}  // namespace

Result<Bytes> encode_jpeg(const Image& rgb, int quality) {
  if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0) {
    return fail("JPEG: the encoder needs RGB pixels.", ErrorKind::Invalid);
  }
  Session s;
  std::memset(&s, 0, sizeof s);
  bool ok = compress(&s, rgb.pixels.data(), rgb.width, rgb.height, quality);
  Result<Bytes> result = ok ? Result<Bytes>(Bytes(s.out, s.out + s.out_size))
                            : Result<Bytes>(std::unexpected(decoder_error(ImageKind::Jpeg, s.errors.message)));
  if (s.created) jpeg_destroy_compress(&s.info);
  std::free(s.out);
  return result;
}

}  // namespace ostrel::gallery::detail
