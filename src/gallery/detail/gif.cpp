// GIF decoding with giflib: the first frame, laid on a transparent canvas of the screen's size.

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "gallery/detail/formats.hpp"

namespace ostrel::gallery::detail {

namespace {

using Source = MemoryReader;

// giflib calls this whenever it needs input; UserData is the Source pointer passed to DGifOpen. A
// short count, 0 at the end of the bytes, is how giflib learns that the data ran out. A negative
// length becomes 0 so that the cast to size_t can't turn it into a huge one.
int on_read(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<Source*>(gif->UserData);
  return static_cast<int>(source->read(out, static_cast<std::size_t>(std::max(length, 0))));
}

// GifErrorString returns null for a code it doesn't know, hence the fallback text.
Error gif_error(int code) {
  const char* text = GifErrorString(code);
  return decoder_error(ImageKind::Gif, text ? text : "damaged data.");
}

// Holds an open giflib handle that reads through source_, which in turn points into bytes_. Both
// must stay alive, at the same addresses, for as long as gif_ is open.
class GifDecoder final : public ImageDecoder {
 public:
  GifDecoder(Bytes bytes, std::unique_ptr<Source> source, GifFileType* gif, Limits limits)
      : ImageDecoder(ImageKind::Gif, static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight),
                     4),
        bytes_(std::move(bytes)),
        source_(std::move(source)),
        gif_(gif),
        limits_(limits) {}
  // The body runs before the members are destroyed, so giflib is closed while its source still
  // exists.
  ~GifDecoder() override {
    int error = 0;
    DGifCloseFile(gif_, &error);
  }

  Result<Orientation> orientation() override { return Orientation::Identity; }

  // Walks the records up to the first image, noting the transparent index on the way, and leaves
  // the pixels to decode_frame. The stream only moves forward, so a second call would carry on
  // after the first frame instead of repeating it.
  Result<Image> decode() override {
    // This constant is -1, which no colour index equals, so without a control block no pixel is
    // skipped as transparent.
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
      GifRecordType record;
      if (DGifGetRecordType(gif_, &record) == GIF_ERROR) return std::unexpected(gif_error(gif_->Error));
      if (record == TERMINATE_RECORD_TYPE) return std::unexpected(decoder_error(ImageKind::Gif, "the file has no image."));
      if (record == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return std::unexpected(gif_error(gif_->Error));
        // An extension is a chain of sub-blocks ended by a null block; the whole chain must be
        // read before the next record can be. block[0] is the length and the data starts at block
        // + 1. If several control blocks precede the image, the last valid one wins.
        while (block != nullptr) {
          if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
            GraphicsControlBlock control;
            if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
          }
          if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return std::unexpected(gif_error(gif_->Error));
        }
        continue;
      }
      if (record == IMAGE_DESC_RECORD_TYPE) return decode_frame(transparent);
    }
  }

 private:
  Result<Image> decode_frame(int transparent) {
    // Fills gif_->Image with the frame's position, size, interlace flag and own colour table.
    if (DGifGetImageDesc(gif_) == GIF_ERROR) return std::unexpected(gif_error(gif_->Error));
    const GifImageDesc& desc = gif_->Image;
    // The frame's own size is checked before its row buffer is allocated.
    if (desc.Width <= 0 || desc.Height <= 0 || static_cast<std::uint32_t>(desc.Width) > limits_.max_side ||
        static_cast<std::uint32_t>(desc.Height) > limits_.max_side) {
      return std::unexpected(side_limit_error(ImageKind::Gif, std::max(desc.Width, 0), std::max(desc.Height, 0),
                                              limits_.max_side));
    }
    // A frame's own colour table takes precedence over the one shared by the whole file.
    const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif_->SColorMap;
    if (colours == nullptr || colours->Colors == nullptr) {
      return std::unexpected(decoder_error(ImageKind::Gif, "the image has no colour table."));
    }
    // The buffer comes back zeroed, so a pixel that the frame doesn't cover or skips stays fully
    // transparent. The product is taken in 64 bits.
    auto canvas = allocate_pixels(ImageKind::Gif, std::uint64_t{width()} * height() * 4);
    if (!canvas) return std::unexpected(canvas.error());
    auto line = allocate_pixels(ImageKind::Gif, static_cast<std::uint64_t>(desc.Width));
    if (!line) return std::unexpected(line.error());

    // Interlaced frames store rows in four passes.
    static constexpr int START[] = {0, 4, 2, 1};
    static constexpr int STEP[] = {8, 8, 4, 2};
    int passes = desc.Interlace ? 4 : 1;
    // For a frame 10 rows high the interlaced passes give rows 0 and 8, then 4, then 2 and 6, then
    // 1, 3, 5, 7 and 9. The file holds rows in this order, so each line read belongs to the
    // current `row`.
    for (int pass = 0; pass < passes; ++pass) {
      int start = desc.Interlace ? START[pass] : 0;
      int step = desc.Interlace ? STEP[pass] : 1;
      for (int row = start; row < desc.Height; row += step) {
        // The line is read before the clipping test: a row that falls outside the canvas must
        // still be consumed, or later rows would shift.
        if (DGifGetLine(gif_, line->data(), desc.Width) == GIF_ERROR) return std::unexpected(gif_error(gif_->Error));
        long y = long{desc.Top} + row;
        if (y < 0 || y >= static_cast<long>(height())) continue;
        std::uint8_t* out = canvas->data() + static_cast<std::size_t>(y) * width() * 4;
        for (int col = 0; col < desc.Width; ++col) {
          long x = long{desc.Left} + col;
          if (x < 0 || x >= static_cast<long>(width())) continue;
          int index = (*line)[static_cast<std::size_t>(col)];
          // An index past the end of the table is treated like the transparent one and leaves the
          // canvas as it is.
          if (index == transparent || index >= colours->ColorCount) continue;
          std::uint8_t* px = out + x * 4;
          px[0] = colours->Colors[index].Red;
          px[1] = colours->Colors[index].Green;
          px[2] = colours->Colors[index].Blue;
          px[3] = 255;
        }
      }
    }
    return Image{width(), height(), 4, std::move(*canvas)};
  }

  Bytes bytes_;
  std::unique_ptr<Source> source_;
  GifFileType* gif_;
  Limits limits_;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> open_gif(Bytes bytes, Limits limits) {
  // The source lives on the heap so that its address, which giflib keeps, stays the same when the
  // unique_ptr moves into the decoder.
  auto source = std::make_unique<Source>(Source{bytes.data(), bytes.size(), 0});
  int error = 0;
  GifFileType* gif = DGifOpen(source.get(), on_read, &error);
  if (gif == nullptr) return std::unexpected(gif_error(error));
  if (gif->SWidth < 0 || gif->SHeight < 0 || static_cast<std::uint32_t>(gif->SWidth) > limits.max_side ||
      static_cast<std::uint32_t>(gif->SHeight) > limits.max_side) {
    // The error is built first because closing frees `gif` and the sizes in it.
    Error e = side_limit_error(ImageKind::Gif, std::max(gif->SWidth, 0), std::max(gif->SHeight, 0), limits.max_side);
    DGifCloseFile(gif, &error);
    return std::unexpected(std::move(e));
  }
  return std::make_unique<GifDecoder>(std::move(bytes), std::move(source), gif, limits);
}

}  // namespace ostrel::gallery::detail
