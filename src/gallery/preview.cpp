/*
 * Makes preview JPEGs from decoders: preview_base yields one small upright image, and encode_rungs
 * tries one encoding of it after another until one fits. A received preview is decoded under
 * tighter limits than a local image and then goes through the same steps, so the peer's own bytes
 * are never handed on.
 */
#include "gallery/preview.hpp"

#include <array>
#include <utility>

#include "base/codecs.hpp"
#include "gallery/detail/jpeg_encode.hpp"
#include "gallery/detail/pixels.hpp"

namespace ostrel::gallery {

namespace {

struct Rung {
  std::uint32_t longest;
  int quality;
};
constexpr std::array<Rung, 5> RUNGS{{{460, 86}, {460, 70}, {360, 74}, {264, 70}, {160, 65}}};

}  // namespace

namespace detail {

Result<Image> preview_base(ImageDecoder& decoder) {
  auto orientation = decoder.orientation();
  if (!orientation) return std::unexpected(orientation.error());
  auto decoded = decoder.decode();
  if (!decoded) return std::unexpected(decoded.error());
  Image image = flatten_on_white(std::move(*decoded));
  auto [w, h] = fit_within(image.width, image.height, MAX_PREVIEW_SIDE);
  if (w != image.width || h != image.height) image = reduce_by_area(image, w, h);
  // Turning comes last, so it moves at most 460 x 460 pixels instead of the full decoded image.
  return apply_orientation(std::move(image), *orientation);
}

Result<Bytes> encode_rungs(const Image& base, std::size_t max_bytes) {
  for (const Rung& rung : RUNGS) {
    auto [w, h] = fit_within(base.width, base.height, rung.longest);
    // Each rung scales from the base, not from the rung before, so losses don't add up: a 460 x
    // 230 base becomes 360 x 180, later 264 x 132.
    Image sized = (w != base.width || h != base.height) ? resize_triangle(base, w, h) : base;
    auto jpeg = encode_jpeg(to_rgb(std::move(sized)), rung.quality);
    if (!jpeg) return jpeg;
    if (jpeg->size() <= max_bytes) return jpeg;
  }
  return fail(std::string(PREVIEW_TOO_BIG));
}

}  // namespace detail

Result<std::string> make_preview_jpeg(std::unique_ptr<ImageDecoder> decoder) {
  auto base = detail::preview_base(*decoder);
  decoder.reset();
  if (!base) return std::unexpected(base.error());
  auto jpeg = detail::encode_rungs(*base);
  if (!jpeg) return std::unexpected(jpeg.error());
  return base::base64_encode(*jpeg);
}

std::optional<std::string> check_preview_image(std::string_view text) {
  // 65,536 bytes make 21,846 groups of three, the last one padded, and 4 x 21,846 = 87,384
  // characters; longer text is refused before it is decoded.
  if (text.size() > MAX_PREVIEW_TEXT) return std::nullopt;
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::nullopt;
  const Bytes& b = *bytes;
  // FF D9 is JPEG's end-of-image marker. These checks read through b and so must come before the
  // bytes are moved into the decoder.
  if (b.size() < 2 || b.size() > MAX_PREVIEW_JPEG || b[b.size() - 2] != 0xFF || b.back() != 0xD9) return std::nullopt;
  auto decoder = open_image_decoder(std::move(*bytes), ImageKind::Jpeg, MAX_PREVIEW_SIDE, MAX_RECEIVED_PREVIEW_MEMORY);
  if (!decoder) return std::nullopt;
  auto preview = make_preview_jpeg(std::move(*decoder));
  if (!preview) return std::nullopt;
  return std::move(*preview);
}

}  // namespace ostrel::gallery
