/*
 * Resizes, flattens, reorients and converts 8-bit images with interleaved channels. Both resizers
 * work in two stages: a taps function lists, for each output position on one axis, the source
 * pixels and weights that form it, and `resample` applies one such list across and one down. The
 * two filters thus differ only in their taps. flatten_on_white and to_rgb both end in three
 * channels, but the first blends alpha over white while the second discards it.
 */
#include "gallery/detail/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ostrel::gallery::detail {

namespace {

// The source pixels that make one output pixel along one axis, with normalised weights.
struct Taps {
  // Index of the first source pixel; weights[k] belongs to pixel first + k.
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Output pixel i covers the source span from i * scale to (i + 1) * scale, and each source pixel
// weighs as much as its overlap with that span. From 5 pixels to 2 the scale is 2.5: the first
// output takes pixels 0, 1 and 2 with overlaps 1, 1 and 0.5, normalised to 0.4, 0.4 and 0.2.
std::vector<Taps> area_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> taps(dst);
  double scale = double(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    double lo = i * scale;
    // Rounding may push the end slightly past the source, so it is capped at `src`.
    double hi = std::min<double>(src, (i + 1) * scale);
    auto first = static_cast<std::uint32_t>(std::floor(lo));
    auto last = std::min<std::uint32_t>(src, static_cast<std::uint32_t>(std::ceil(hi)));
    if (last <= first) last = first + 1;
    taps[i].first = first;
    double total = 0;
    for (std::uint32_t j = first; j < last; ++j) {
      double w = std::min<double>(hi, j + 1) - std::max<double>(lo, j);
      if (w < 0) w = 0;
      taps[i].weights.push_back(static_cast<float>(w));
      total += w;
    }
    // If rounding leaves no overlap, the first pixel takes the full weight, which avoids a
    // division by zero.
    if (total <= 0) {
      std::fill(taps[i].weights.begin(), taps[i].weights.end(), 0.0f);
      taps[i].weights[0] = 1.0f;
      total = 1;
    }
    // Weights that sum to 1 keep a flat colour unchanged.
    for (float& w : taps[i].weights) w = static_cast<float>(w / total);
  }
  return taps;
}

// Weights fall linearly from the output pixel's centre to zero at the half width. From 2 pixels to
// 4, output 1 has its centre at 0.75 and takes source pixels 0 and 1, centred at 0.5 and 1.5, with
// weights 0.75 and 0.25.
std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> taps(dst);
  double scale = double(src) / dst;
  // When shrinking, the filter widens with the scale so that source pixels aren't skipped; when
  // enlarging it stays at 1, which interpolates between neighbours.
  double width = std::max(scale, 1.0);  // the filter's half width in source pixels
  for (std::uint32_t i = 0; i < dst; ++i) {
    double centre = (i + 0.5) * scale;
    auto lo = static_cast<long>(std::floor(centre - width));
    auto hi = static_cast<long>(std::ceil(centre + width));
    // Taps beyond the edges are cut off, and the later division by the total makes up for the lost
    // weight, so borders don't darken.
    lo = std::max(lo, 0L);
    hi = std::min(hi, static_cast<long>(src));
    if (hi <= lo) hi = lo + 1;
    taps[i].first = static_cast<std::uint32_t>(lo);
    double total = 0;
    for (long j = lo; j < hi; ++j) {
      double w = 1.0 - std::abs((j + 0.5 - centre) / width);
      if (w < 0) w = 0;
      taps[i].weights.push_back(static_cast<float>(w));
      total += w;
    }
    // With no usable weight, the source pixel under the centre is taken alone; `first` moves along
    // with the shortened list.
    if (total <= 0) {
      taps[i].weights.assign(1, 1.0f);
      taps[i].first = std::min<std::uint32_t>(static_cast<std::uint32_t>(centre), src - 1);
      total = 1;
    }
    for (float& w : taps[i].weights) w = static_cast<float>(w / total);
  }
  return taps;
}

// Columns first (the source's rows are contiguous), then rows.
Image resample(const Image& image, std::uint32_t width, std::uint32_t height, const std::vector<Taps>& across,
               const std::vector<Taps>& down) {
  // `across` must have `width` entries and `down` must have `height`, with taps made for this
  // image's own sides.
  const unsigned c = image.channels;
  const std::uint32_t src_w = image.width;
  const std::uint32_t src_h = image.height;
  // Holds the new width at the old height. It stays in floats so that values are rounded only
  // once, at the end.
  std::vector<float> middle(std::size_t{width} * src_h * c);
  for (std::uint32_t y = 0; y < src_h; ++y) {
    const std::uint8_t* row = image.pixels.data() + std::size_t{y} * src_w * c;
    float* out = middle.data() + std::size_t{y} * width * c;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = across[x];
      // Room for four channels, the most a pixel may have here.
      float sum[4] = {0, 0, 0, 0};
      const std::uint8_t* in = row + std::size_t{t.first} * c;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        float w = t.weights[k];
        for (unsigned ch = 0; ch < c; ++ch) sum[ch] += w * in[k * c + ch];
      }
      for (unsigned ch = 0; ch < c; ++ch) out[x * c + ch] = sum[ch];
    }
  }
  Image result{width, height, image.channels, Bytes(std::size_t{width} * height * c)};
  std::vector<float> line(std::size_t{width} * c);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = down[y];
    std::fill(line.begin(), line.end(), 0.0f);
    // Adds whole weighted rows instead of walking down each column, so memory is read in sequence.
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      float w = t.weights[k];
      const float* in = middle.data() + (t.first + k) * width * c;
      for (std::size_t i = 0; i < line.size(); ++i) line[i] += w * in[i];
    }
    std::uint8_t* out = result.pixels.data() + std::size_t{y} * width * c;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Rounds to nearest; the clamp keeps float error from wrapping around in the cast to a byte.
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(line[i]), 0L, 255L));
    }
  }
  return result;
}

}  // namespace

// Scales both sides by the same factor so that neither exceeds `longest`, and never enlarges. 4000
// x 3000 with a limit of 1000 gives 1000 x 750. A very thin image keeps at least one pixel: 10000
// x 3 with a limit of 100 gives 100 x 1, though 0.03 rounds to 0.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t longest) {
  if (width <= longest && height <= longest) return {width, height};
  double s = std::min(double(longest) / width, double(longest) / height);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * s)));
  };
  return {std::min(side(width), longest), std::min(side(height), longest)};
}

Image flatten_on_white(Image image) {
  if (!image.has_alpha()) return image;
  const std::size_t count = std::size_t{image.width} * image.height;
  const unsigned c = image.channels;
  const bool grey = c == 2;
  // Blends in terms of distance from white, rounded to nearest: alpha 255 returns the colour and
  // alpha 0 gives 255. Colour 100 at alpha 128 gives 255 - (155 * 128 + 127) / 255 = 177.
  auto lay = [](unsigned colour, unsigned a) {
    return static_cast<std::uint8_t>(255 - ((255 - colour) * a + 127) / 255);
  };
  // In place, so a large decoded image needs no second buffer: RGBA shrinks to RGB front to
  // back, grey and alpha grows to RGB back to front; no pixel is overwritten before it is read.
  if (grey) {
    // Growing may move the buffer, so the pointer is taken only afterwards.
    image.pixels.resize(count * 3);
    std::uint8_t* px = image.pixels.data();
    for (std::size_t i = count; i-- > 0;) {
      const std::uint8_t v = lay(px[i * 2], px[i * 2 + 1]);
      px[i * 3] = px[i * 3 + 1] = px[i * 3 + 2] = v;
    }
  } else {
    std::uint8_t* px = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned a = px[i * 4 + 3];
      const std::uint8_t r = lay(px[i * 4], a);
      const std::uint8_t g = lay(px[i * 4 + 1], a);
      const std::uint8_t b = lay(px[i * 4 + 2], a);
      px[i * 3] = r;
      px[i * 3 + 1] = g;
      px[i * 3 + 2] = b;
    }
    // Cut only after the loop, which reads up to the old end.
    image.pixels.resize(count * 3);
  }
  image.channels = 3;
  return image;
}

// Averages the source area under each output pixel, which suits shrinking; when enlarging, it
// mostly repeats source pixels.
Image reduce_by_area(const Image& image, std::uint32_t width, std::uint32_t height) {
  return resample(image, width, height, area_taps(image.width, width), area_taps(image.height, height));
}

Image resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height) {
  return resample(image, width, height, triangle_taps(image.width, width), triangle_taps(image.height, height));
}

// Moves each source pixel (x, y) to (nx, ny) in a new image. For Rotate90 on a 3 x 2 image, the
// output is 2 x 3 and the top left pixel (0, 0) goes to (1, 0), the top right: a clockwise turn.
Image apply_orientation(Image image, Orientation orientation) {
  if (orientation == Orientation::Identity) return image;
  const unsigned c = image.channels;
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  // These four exchange the axes, so the output's sides are swapped; the number of bytes stays the
  // same.
  const bool swap = orientation == Orientation::Transpose || orientation == Orientation::Rotate90 ||
                    orientation == Orientation::Transverse || orientation == Orientation::Rotate270;
  Image out{swap ? h : w, swap ? w : h, image.channels, Bytes(image.pixels.size())};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t nx = x;
      std::uint32_t ny = y;
      switch (orientation) {
        case Orientation::Identity: break;
        case Orientation::FlipHorizontal: nx = w - 1 - x; break;
        case Orientation::Rotate180: nx = w - 1 - x; ny = h - 1 - y; break;
        case Orientation::FlipVertical: ny = h - 1 - y; break;
        case Orientation::Transpose: nx = y; ny = x; break;
        case Orientation::Rotate90: nx = h - 1 - y; ny = x; break;
        case Orientation::Transverse: nx = h - 1 - y; ny = w - 1 - x; break;
        case Orientation::Rotate270: nx = y; ny = w - 1 - x; break;
      }
      const std::uint8_t* from = image.pixels.data() + (std::size_t{y} * w + x) * c;
      // The row offset uses the output's width, which differs from `w` when the sides are swapped.
      std::uint8_t* to = out.pixels.data() + (std::size_t{ny} * out.width + nx) * c;
      std::copy(from, from + c, to);
    }
  }
  return out;
}

// Grey is repeated into all three channels and alpha is ignored, so an image that should be
// blended has to pass through flatten_on_white first.
Image to_rgb(Image image) {
  if (image.channels == 3) return image;
  const std::size_t count = std::size_t{image.width} * image.height;
  Bytes rgb(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* px = image.pixels.data() + i * image.channels;
    bool grey = image.channels <= 2;
    rgb[i * 3 + 0] = px[0];
    rgb[i * 3 + 1] = grey ? px[0] : px[1];
    rgb[i * 3 + 2] = grey ? px[0] : px[2];
  }
  return Image{image.width, image.height, 3, std::move(rgb)};
}

}  // namespace ostrel::gallery::detail
