// TIFF decoding with libtiff: the first directory, read in place from memory through its RGBA
// interface (grey and alpha as stored, which that interface gets wrong), with libtiff's own
// allocation limit set to the decoder's memory limit.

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
// The bytes are in memory already: libtiff reads them in place, bounds-checked against the size.
int on_map(thandle_t handle, tdata_t* base, toff_t* size) {
  auto* s = static_cast<Source*>(handle);
  *base = const_cast<std::uint8_t*>(s->data);
  *size = s->size;
  return 1;
}
void on_unmap(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* s = static_cast<Source*>(user);
  std::vsnprintf(s->message, sizeof s->message, format, args);
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A colour multiplied by its alpha, divided back.
std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t a) {
  if (a == 255) return static_cast<std::uint8_t>(c);
  if (a == 0) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
}

// Contiguous 8 or 16-bit grey and alpha, which the RGBA interface gets wrong: it passes 8-bit
// grey through as stored, alpha associated or not, and drops the alpha of 16-bit grey.
struct GreyAlpha {
  unsigned bits = 0;  // 0: some other image
  bool associated = false;
  bool zero_is_white = false;
};

class TiffDecoder final : public ImageDecoder {
 public:
  TiffDecoder(Bytes bytes, std::unique_ptr<Source> source, TIFF* tiff, std::uint32_t width, std::uint32_t height,
              unsigned bytes_per_pixel, bool alpha, std::uint16_t orientation, GreyAlpha grey_alpha,
              std::uint64_t max_memory)
      : ImageDecoder(ImageKind::Tiff, width, height, bytes_per_pixel),
        bytes_(std::move(bytes)),
        source_(std::move(source)),
        tiff_(tiff),
        alpha_(alpha),
        orientation_(orientation),
        grey_alpha_(grey_alpha),
        max_memory_(max_memory) {}
  ~TiffDecoder() override { TIFFClose(tiff_); }

  Result<Orientation> orientation() override {
    return orientation_ >= 1 && orientation_ <= 8 ? static_cast<Orientation>(orientation_) : Orientation::Identity;
  }

  Result<Image> decode() override {
    char text[1024] = {};
    if (!TIFFRGBAImageOK(tiff_, text)) return std::unexpected(decoder_error(ImageKind::Tiff, text));
    if (grey_alpha_.bits != 0) return decode_grey_alpha();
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
    if (!ok) return std::unexpected(damaged());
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
        return alpha_ ? unpremultiply(c, a) : static_cast<std::uint8_t>(c);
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
  Error damaged() const {
    return decoder_error(ImageKind::Tiff, source_->message[0] ? source_->message : "damaged data.");
  }

  // The samples as read, made 8-bit grey and straight alpha; rows in stored order, as above.
  Result<Image> decode_grey_alpha() {
    const std::size_t count = std::size_t{width()} * height();
    const std::size_t pixel_bytes = grey_alpha_.bits / 4;
    auto buffer = allocate_pixels(ImageKind::Tiff, std::uint64_t{count} * pixel_bytes);
    if (!buffer) return std::unexpected(buffer.error());
    if (auto read = read_samples(buffer->data(), pixel_bytes); !read) return std::unexpected(read.error());
    // In place, front to back: the 2-byte results never reach samples not yet read.
    std::uint8_t* px = buffer->data();
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t grey = 0;
      std::uint32_t a = 0;
      if (grey_alpha_.bits == 16) {
        std::uint16_t sample[2];
        std::memcpy(sample, px + i * 4, 4);
        grey = (sample[0] * 255u + 32'767u) / 65'535u;
        a = (sample[1] * 255u + 32'767u) / 65'535u;
      } else {
        grey = px[i * 2];
        a = px[i * 2 + 1];
      }
      // Premultiplied as stored, so the division comes before the inversion.
      if (grey_alpha_.associated) grey = unpremultiply(grey, a);
      if (grey_alpha_.zero_is_white) grey = 255 - grey;
      px[i * 2] = static_cast<std::uint8_t>(grey);
      px[i * 2 + 1] = static_cast<std::uint8_t>(a);
    }
    buffer->resize(count * 2);
    return Image{width(), height(), 2, std::move(*buffer)};
  }

  // Rows of `pixel_bytes` a pixel into `out`, from strips or from tiles.
  Status read_samples(std::uint8_t* out, std::size_t pixel_bytes) {
    const std::size_t row_bytes = std::size_t{width()} * pixel_bytes;
    if (!TIFFIsTiled(tiff_)) {
      // TIFFReadScanline writes a whole row of libtiff's size.
      if (TIFFScanlineSize64(tiff_) != row_bytes) return std::unexpected(damaged());
      for (std::uint32_t y = 0; y < height(); ++y) {
        if (TIFFReadScanline(tiff_, out + y * row_bytes, y, 0) < 0) return std::unexpected(damaged());
      }
      return {};
    }
    std::uint32_t tile_width = 0;
    std::uint32_t tile_height = 0;
    TIFFGetField(tiff_, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &tile_height);
    if (tile_width == 0 || tile_height == 0) return std::unexpected(damaged());
    const std::uint64_t tile_row = std::uint64_t{tile_width} * pixel_bytes;
    if (tile_height > max_memory_ / tile_row) {
      return std::unexpected(decoder_error(ImageKind::Tiff, "a tile is above the memory limit."));
    }
    // TIFFReadTile writes a whole tile of libtiff's size.
    if (TIFFTileSize64(tiff_) != tile_row * tile_height) return std::unexpected(damaged());
    auto tile = allocate_pixels(ImageKind::Tiff, tile_row * tile_height);
    if (!tile) return std::unexpected(tile.error());
    for (std::uint64_t ty = 0; ty < height(); ty += tile_height) {
      for (std::uint64_t tx = 0; tx < width(); tx += tile_width) {
        auto x = static_cast<std::uint32_t>(tx);
        auto y = static_cast<std::uint32_t>(ty);
        if (TIFFReadTile(tiff_, tile->data(), x, y, 0, 0) < 0) return std::unexpected(damaged());
        const std::size_t bytes = std::min<std::uint64_t>(tile_width, width() - tx) * pixel_bytes;
        for (std::uint64_t row = ty; row < std::min<std::uint64_t>(height(), ty + tile_height); ++row) {
          std::memcpy(out + row * row_bytes + tx * pixel_bytes, tile->data() + (row - ty) * tile_row, bytes);
        }
      }
    }
    return {};
  }

  Bytes bytes_;
  std::unique_ptr<Source> source_;
  TIFF* tiff_;
  bool alpha_;
  std::uint16_t orientation_;
  GreyAlpha grey_alpha_;
  std::uint64_t max_memory_;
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
  TIFF* tiff = TIFFClientOpenExt("image", "r", source.get(), on_read, on_write, on_seek, on_close, on_size, on_map,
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
  // Without the tag, libtiff's RGBA interface takes a single colour channel as black at 0.
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  GreyAlpha grey_alpha;
  if (alpha && samples == 2 && planar == PLANARCONFIG_CONTIG && (bits == 8 || bits == 16) &&
      (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
    grey_alpha = {bits, extra[0] == EXTRASAMPLE_ASSOCALPHA, photometric == PHOTOMETRIC_MINISWHITE};
  }
  unsigned bytes_per_sample = bits <= 8 ? 1 : (bits + 7u) / 8u;
  unsigned bytes_per_pixel = std::max(1u, samples * bytes_per_sample);
  return std::make_unique<TiffDecoder>(std::move(bytes), std::move(source), tiff, width, height, bytes_per_pixel, alpha,
                                       orientation, grey_alpha, limits.max_memory);
}

}  // namespace ostrel::gallery::detail
