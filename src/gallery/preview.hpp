#pragma once
// Preview pictures: small baseline JPEGs in base64 text, made from a local image or re-encoded
// from what a peer sent. Every function here blocks and runs inside a blocking job.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gallery/decoder.hpp"

namespace ostrel::gallery {

inline constexpr std::uint32_t MAX_PREVIEW_SIDE = 460;
inline constexpr std::size_t MAX_PREVIEW_JPEG = 65'536;
inline constexpr std::size_t MAX_PREVIEW_TEXT = 87'384;
inline constexpr std::size_t MAX_PREVIEWS = 6;
// What the decoder of a received preview may use.
inline constexpr std::uint64_t MAX_RECEIVED_PREVIEW_MEMORY = 4'194'304;

inline constexpr std::string_view PREVIEW_TOO_BIG = "Couldn't make a small enough preview.";

// Decodes the image, lays alpha on white, reduces it to 460 px by area averaging, turns it
// upright, then encodes it at (460, 86), (460, 70), (360, 74), (264, 70), (160, 65) (longest
// side, quality) until a JPEG fits in 65,536 bytes; returns its standard base64.
Result<std::string> make_preview_jpeg(std::unique_ptr<ImageDecoder> decoder);

// The receiver's own re-encoding of a received preview text, or nothing when the text is not
// the canonical base64 of a JPEG of 2 to 65,536 bytes ending in FF D9, at most 460 px a side.
std::optional<std::string> check_preview_image(std::string_view text);

namespace detail {

// Steps 1 to 5 of a preview: the upright base image of at most 460 px, without alpha.
Result<Image> preview_base(ImageDecoder& decoder);
// Step 6: the first rung's JPEG of at most `max_bytes` bytes.
Result<Bytes> encode_rungs(const Image& base, std::size_t max_bytes = MAX_PREVIEW_JPEG);

}  // namespace detail
}  // namespace ostrel::gallery
