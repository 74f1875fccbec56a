// TIFF decoding with libtiff: the first directory, read through its RGBA interface from memory,
// with libtiff's own allocation limit set to the decoder's memory limit.

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gallery/detail/formats.hpp"

namespace ostrel::gallery::detail {

namespace {

struct Source : MemoryReader {
  char message[256] = {};
};

tsize_t on_read(thandle_t handle, tdata_t out, tsize_t length) {
  if (length <= 0) return 0;
  return static_cast<tsize_t>(static_cast<Source*>(handle)->read(out, static_cast<std::size_t>(length)));
}
tsize_t on_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t on_seek(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<Source*>(handle);
  std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
  std::uint64_t target = base + offset;
  if (target < base || target > s->size) return static_cast<toff_t>(-1);
  s->pos = static_cast<std::size_t>(target);
  return target;
}
int on_close(thandle_t) { return 0; }
toff_t on_size(thandle_t handle) { return static_cast<Source*>(handle)->size; }
int on_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void on_unmap(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* s = static_cast<Source*>(user);
  std::vsnprintf(s->message, sizeof s->message, format, args);
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

class TiffDecoder final : public ImageDecoder {
 public:
  TiffDecoder(Bytes bytes, std::unique_ptr<Source> source, TIFF* tiff, std::uint32_t width, std::uint32_t height,
              unsigned bytes_per_pixel, bool alpha, std::uint16_t orientation)
      : ImageDecoder(ImageKind::Tiff, width, height, bytes_per_pixel),
        bytes_(std::move(bytes)),
        source_(std::move(source)),
        tiff_(tiff),
        alpha_(alpha),
        orientation_(orientation) {}
  ~TiffDecoder() override { TIFFClose(tiff_); }

  Result<Orientation> orientation() override {
    return orientation_ >= 1 && orientation_ <= 8 ? static_cast<Orientation>(orientation_) : Orientation::Identity;
  }

  Result<Image> decode() override {
    char text[1024] = {};
    if (!TIFFRGBAImageOK(tiff_, text)) return std::unexpected(decoder_error(ImageKind::Tiff, text));
    TIFFRGBAImage reader;
    if (!TIFFRGBAImageBegin(&reader, tiff_, 1, text)) return std::unexpected(decoder_error(ImageKind::Tiff, text));
    // The pixels in their stored order; the orientation is applied with the others' later.
    reader.req_orientation = orientation_ >= 1 && orientation_ <= 8 ? orientation_ : ORIENTATION_TOPLEFT;
    std::size_t count = std::size_t{width()} * height();
    auto raster = allocate_pixels(ImageKind::Tiff, std::uint64_t{count} * 4);
    if (!raster) {
      TIFFRGBAImageEnd(&reader);
      return std::unexpected(raster.error());
    }
    int ok = TIFFRGBAImageGet(&reader, reinterpret_cast<std::uint32_t*>(raster->data()), width(), height());
    TIFFRGBAImageEnd(&reader);
    if (!ok) return std::unexpected(decoder_error(ImageKind::Tiff, source_->message[0] ? source_->message : "damaged data."));
    // Each 32-bit value holds A, B, G, R from its high byte down. With alpha, libtiff gives the
    // colours multiplied by it, stored alpha or not; they are divided back, since the preview
    // lays straight colours on white.
    Bytes& px = *raster;
    unsigned channels = alpha_ ? 4 : 3;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t v;
      std::memcpy(&v, px.data() + i * 4, 4);
      const std::uint32_t a = TIFFGetA(v);
      auto colour = [&](std::uint32_t c) {
        if (!alpha_ || a == 255) return static_cast<std::uint8_t>(c);
        if (a == 0) return std::uint8_t{0};
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      px[i * channels + 0] = colour(TIFFGetR(v));
      px[i * channels + 1] = colour(TIFFGetG(v));
      px[i * channels + 2] = colour(TIFFGetB(v));
      if (alpha_) px[i * channels + 3] = static_cast<std::uint8_t>(a);
    }
    px.resize(count * channels);
    return Image{width(), height(), static_cast<std::uint8_t>(channels), std::move(px)};
  }

 private:
  Bytes bytes_;
  std::unique_ptr<Source> source_;
  TIFF* tiff_;
  bool alpha_;
  std::uint16_t orientation_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_tiff(Bytes bytes, Limits limits) {
  auto source = std::make_unique<Source>();
  source->data = bytes.data();
  source->size = bytes.size();
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return std::unexpected(decoder_error(ImageKind::Tiff, "couldn't start the decoder."));
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(limits.max_memory));
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, source.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, source.get());
  // "m": never map the handle; the bytes are already in memory.
  TIFF* tiff = TIFFClientOpenExt("image", "rm", source.get(), on_read, on_write, on_seek, on_close, on_size, on_map,
                                 on_unmap, options);
  TIFFOpenOptionsFree(options);
  if (tiff == nullptr) {
    return std::unexpected(decoder_error(ImageKind::Tiff, source->message[0] ? source->message : "damaged header."));
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples = 1;
  std::uint16_t bits = 1;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  if (width > limits.max_side || height > limits.max_side) {
    TIFFClose(tiff);
    return std::unexpected(side_limit_error(ImageKind::Tiff, width, height, limits.max_side));
  }
  bool alpha = extra_count > 0 && extra != nullptr &&
               (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  unsigned bytes_per_sample = bits <= 8 ? 1 : (bits + 7u) / 8u;
  unsigned bytes_per_pixel = std::max(1u, samples * bytes_per_sample);
  return std::make_unique<TiffDecoder>(std::move(bytes), std::move(source), tiff, width, height, bytes_per_pixel, alpha,
                                       orientation);
}

}  // namespace ostrel::gallery::detail
