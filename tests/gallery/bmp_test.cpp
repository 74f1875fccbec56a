// The project's own BMP decoder: palettes, packed pixels, bit fields and run lengths.

#include <gtest/gtest.h>

#include "gallery/decoder.hpp"
#include "gallery/fixtures.hpp"

namespace ostrel::gallery {
namespace {

using testing::images::put16;
using testing::images::put32;

// A file with a 40-byte header; `palette` holds BGRX entries, `data` the pixel bytes as stored.
Bytes bmp_file(std::int32_t width, std::int32_t height, unsigned bpp, unsigned compression, const Bytes& palette,
               const Bytes& data) {
  Bytes out{'B', 'M'};
  std::uint32_t offset = 14 + 40 + static_cast<std::uint32_t>(palette.size());
  put32(out, offset + static_cast<std::uint32_t>(data.size()));
  put32(out, 0);
  put32(out, offset);
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(width));
  put32(out, static_cast<std::uint32_t>(height));
  put16(out, 1);
  put16(out, bpp);
  put32(out, compression);
  put32(out, static_cast<std::uint32_t>(data.size()));
  put32(out, 0);
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(palette.size() / 4));
  put32(out, 0);
  out.insert(out.end(), palette.begin(), palette.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

const Bytes BLACK_WHITE{0, 0, 0, 0, 255, 255, 255, 0};
const Bytes RED_GREEN_BLUE{0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};

TEST(Bmp, PixelFormats) {
  struct Case {
    const char* what;
    Bytes file;
    std::uint32_t width, height;
    Bytes rgb;  // top row first
  };
  const Case cases[] = {
      {"1 bit, bottom row first", bmp_file(2, 2, 1, 0, BLACK_WHITE, {0x80, 0, 0, 0, 0x40, 0, 0, 0}), 2, 2,
       {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0}},
      {"4 bits", bmp_file(2, 1, 4, 0, RED_GREEN_BLUE, {0x10, 0, 0, 0}), 2, 1, {0, 255, 0, 255, 0, 0}},
      {"8 bits", bmp_file(3, 1, 8, 0, RED_GREEN_BLUE, {2, 1, 0, 0}), 3, 1, {0, 0, 255, 0, 255, 0, 255, 0, 0}},
      {"16 bits 5-5-5", bmp_file(2, 1, 16, 0, {}, {0x00, 0x7C, 0x1F, 0x00}), 2, 1, {255, 0, 0, 0, 0, 255}},
      {"24 bits top down", bmp_file(1, -2, 24, 0, {}, {255, 0, 0, 0, 0, 0, 255, 0}), 1, 2, {0, 0, 255, 255, 0, 0}},
      {"RLE8", bmp_file(3, 1, 8, 1, RED_GREEN_BLUE, {3, 1, 0, 0, 0, 1}), 3, 1, {0, 255, 0, 0, 255, 0, 0, 255, 0}},
      {"RLE8 absolute run", bmp_file(3, 1, 8, 1, RED_GREEN_BLUE, {0, 3, 2, 1, 0, 0, 0, 1}), 3, 1,
       {0, 0, 255, 0, 255, 0, 255, 0, 0}},
      {"RLE4", bmp_file(4, 1, 4, 2, RED_GREEN_BLUE, {4, 0x12, 0, 1}), 4, 1,
       {0, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255}},
      // A run that starts inside the row and goes past its end keeps the pixels inside.
      {"RLE8 run past the row end", bmp_file(2, 2, 8, 1, RED_GREEN_BLUE, {1, 0, 255, 1, 0, 0, 2, 2, 0, 1}),
       2, 2, {0, 0, 255, 0, 0, 255, 255, 0, 0, 0, 255, 0}},
      {"RLE4 run past the row end", bmp_file(3, 1, 4, 2, RED_GREEN_BLUE, {1, 0x00, 255, 0x12, 0, 1}), 3, 1,
       {255, 0, 0, 0, 255, 0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    auto decoder = open_image_decoder(c.file, ImageKind::Bmp, 460, 4'194'304);
    ASSERT_TRUE(decoder) << c.what << ": " << decoder.error().describe();
    EXPECT_EQ((*decoder)->width(), c.width) << c.what;
    EXPECT_EQ((*decoder)->height(), c.height) << c.what;
    auto image = (*decoder)->decode();
    ASSERT_TRUE(image) << c.what << ": " << image.error().describe();
    EXPECT_EQ(image->channels, 3) << c.what;
    EXPECT_EQ(image->pixels, c.rgb) << c.what;
  }
}

TEST(Bmp, DamagedHeadersAreRefused) {
  const Bytes refused[] = {
      bmp_file(2, 2, 24, 0, {}, {0, 0, 0}),              // pixels shorter than the rows
      bmp_file(0, 2, 24, 0, {}, {}),                     // no width
      bmp_file(2, 1, 7, 0, {}, {0, 0, 0, 0}),            // no such depth
      bmp_file(2, 1, 24, 1, {}, {0, 0, 0, 0, 0, 0, 0}),  // RLE8 on 24 bits
      bmp_file(2, 1, 24, 4, {}, {0, 0, 0, 0, 0, 0, 0}),  // an embedded JPEG
      bmp_file(20'000, 1, 24, 0, {}, {}),                // above the side limit
      Bytes{'B', 'M', 0, 0},
  };
  for (const Bytes& file : refused) EXPECT_FALSE(open_image_decoder(file, ImageKind::Bmp, 16'384, 1 << 26));
  // A run that reads past the data is an error at decoding.
  auto cut = open_image_decoder(bmp_file(3, 1, 8, 1, RED_GREEN_BLUE, {0, 3, 2}), ImageKind::Bmp, 460, 4'194'304);
  ASSERT_TRUE(cut);
  EXPECT_FALSE((*cut)->decode());
}

}  // namespace
}  // namespace ostrel::gallery
