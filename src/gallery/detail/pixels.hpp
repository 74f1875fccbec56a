#pragma once
// Internal to the gallery: the pixel steps of a preview.

#include <cstdint>
#include <utility>

#include "gallery/decoder.hpp"

namespace ostrel::gallery::detail {

// The size that fits within `longest` x `longest`: (round(w x s), round(h x s)) with
// s = min(longest / w, longest / h), each side at least 1. Sizes already within are kept.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t longest);

// An image with alpha laid on white as 8-bit RGB: c' = 255 - floor(((255 - c) x a + 127) / 255).
// Images without alpha are returned unchanged.
Image flatten_on_white(Image image);

// Area-averaging (box) reduction to exactly `width` x `height`.
Image reduce_by_area(const Image& image, std::uint32_t width, std::uint32_t height);

// Resampling with a triangle (linear) filter, widened by the reduction factor.
Image resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height);

// Turns stored pixels upright (a quarter turn swaps width and height).
Image apply_orientation(Image image, Orientation orientation);

// Grey, grey and alpha, or RGBA as RGB (alpha dropped).
Image to_rgb(Image image);

}  // namespace ostrel::gallery::detail
