// WebP decoding with libwebp: the container is parsed by the demuxer (header only), then the
// first frame is decoded into a buffer of the checked size.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "gallery/detail/formats.hpp"

namespace ostrel::gallery::detail {

namespace {

// The demuxer points into bytes_ and copies nothing, so both must live equally long; the
// destructor deletes the demuxer while bytes_ is still there.
class WebPDecoder final : public ImageDecoder {
 public:
  WebPDecoder(Bytes bytes, WebPDemuxer* demux, std::uint32_t width, std::uint32_t height, bool alpha)
      : ImageDecoder(ImageKind::WebP, width, height, alpha ? 4 : 3), bytes_(std::move(bytes)), demux_(demux), alpha_(alpha) {}
  ~WebPDecoder() override { WebPDemuxDelete(demux_); }

  Result<Orientation> orientation() override {
    // Chunk numbers start at 1. The iterator lends its bytes, so the orientation is worked out
    // before the release, which is due only when the lookup succeeded.
    WebPChunkIterator chunk;
    Orientation found = Orientation::Identity;
    if (WebPDemuxGetChunk(demux_, "EXIF", 1, &chunk)) {
      found = exif_orientation(ByteView(chunk.chunk.bytes, chunk.chunk.size));
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    return found;
  }

  // Takes frame 1 only, so an animation is shown by its first frame. The work sits in decode_frame
  // so that each of its early returns still passes the single release below.
  Result<Image> decode() override {
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux_, 1, &frame)) return std::unexpected(decoder_error(ImageKind::WebP, "the file has no image."));
    auto image = decode_frame(frame);
    WebPDemuxReleaseIterator(&frame);
    return image;
  }

 private:
  Result<Image> decode_frame(const WebPIterator& frame) {
    unsigned channels = alpha_ ? 4 : 3;
    std::uint64_t w = static_cast<std::uint64_t>(frame.width);
    std::uint64_t h = static_cast<std::uint64_t>(frame.height);
    int fw = 0;
    int fh = 0;
    // The frame's size must match its own bitstream, and it must lie inside the canvas. Negative
    // offsets are refused before the sums, where conversion to unsigned would wrap them.
    if (!WebPGetInfo(frame.fragment.bytes, frame.fragment.size, &fw, &fh) || static_cast<std::uint64_t>(fw) != w ||
        static_cast<std::uint64_t>(fh) != h || frame.x_offset < 0 || frame.y_offset < 0 ||
        frame.x_offset + w > width() || frame.y_offset + h > height()) {
      return std::unexpected(decoder_error(ImageKind::WebP, "the frame is damaged."));
    }
    auto canvas = allocate_pixels(ImageKind::WebP, std::uint64_t{width()} * height() * channels);
    if (!canvas) return std::unexpected(canvas.error());
    std::size_t stride = std::size_t{width()} * channels;
    // The frame is written straight to its place on the canvas, using the canvas stride. With
    // alpha on a 100 x 50 canvas and offset (10, 4), it starts at 4 x 400 + 10 x 4 = 1640, leaving
    // 18360 of 20000 bytes; libwebp is given that remainder as its bound, not the full size.
    std::uint8_t* origin = canvas->data() + frame.y_offset * stride + frame.x_offset * channels;
    std::size_t room = canvas->size() - (origin - canvas->data());
    const std::uint8_t* done =
        alpha_ ? WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, origin, room, static_cast<int>(stride))
               : WebPDecodeRGBInto(frame.fragment.bytes, frame.fragment.size, origin, room, static_cast<int>(stride));
    if (done == nullptr) return std::unexpected(decoder_error(ImageKind::WebP, "the image data is damaged."));
    return Image{width(), height(), static_cast<std::uint8_t>(channels), std::move(*canvas)};
  }

  Bytes bytes_;
  WebPDemuxer* demux_;
  bool alpha_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_webp(Bytes bytes, Limits limits) {
  WebPData data{bytes.data(), bytes.size()};
  // Keeps pointers into the input, so the later move of Bytes must hand over the same buffer.
  WebPDemuxer* demux = WebPDemux(&data);
  if (demux == nullptr) return std::unexpected(decoder_error(ImageKind::WebP, "the file is damaged."));
  std::uint32_t width = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
  std::uint32_t height = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  bool alpha = (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ALPHA_FLAG) != 0;
  if (!alpha) {
    // A simple file (no extended header) tells its alpha in the bitstream only.
    WebPIterator frame;
    // With no frame, alpha stays false and the missing image is reported by decode.
    if (WebPDemuxGetFrame(demux, 1, &frame)) {
      alpha = frame.has_alpha != 0;
      WebPDemuxReleaseIterator(&frame);
    }
  }
  if (width > limits.max_side || height > limits.max_side) {
    // Until the decoder is built, the demuxer has no owner and must be deleted by hand.
    WebPDemuxDelete(demux);
    return std::unexpected(side_limit_error(ImageKind::WebP, width, height, limits.max_side));
  }
  return std::make_unique<WebPDecoder>(std::move(bytes), demux, width, height, alpha);
}

}  // namespace ostrel::gallery::detail
