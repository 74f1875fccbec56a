// Image kinds, the decoders of the seven formats and their limits, and reading local files.

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>
#if !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

#include <fstream>
#include <gtest/gtest.h>

#include "gallery/decoder.hpp"
#include "gallery/detail/pixels.hpp"
#include "gallery/fixtures.hpp"
#include "gallery/loading.hpp"
#include "support/sandbox.hpp"

namespace ostrel::gallery {
namespace {

namespace img = testing::images;

// The kind comes from the last extension of the file name alone, in any letter case. A dot in a
// folder's name doesn't count, nor does one that starts the name, so ".png" has no kind; an
// extension that isn't valid UTF-8 gives none either.
TEST(ImageKind, ExtensionTable) {
  struct Case {
    const char* path;
    std::optional<ImageKind> kind;
  };
  const Case cases[] = {
      {"Photo.JPG", ImageKind::Jpeg}, {"scan.jfif", ImageKind::Jpeg},  {"a.jpeg", ImageKind::Jpeg},
      {"x.png", ImageKind::Png},      {"/dir.d/anim.GIF", ImageKind::Gif}, {"w.WebP", ImageKind::WebP},
      {"t.tif", ImageKind::Tiff},     {"t.tiff", ImageKind::Tiff},     {"b.bmp", ImageKind::Bmp},
      {"i.ico", ImageKind::Ico},      {"archive.tar.gz", std::nullopt}, {"README", std::nullopt},
      {".png", std::nullopt},         {"..", std::nullopt},             {"dir.png/file", std::nullopt},
      {"a.", std::nullopt},           {"a.pngx", std::nullopt},         {"a.\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(image_kind(std::string_view(c.path)), c.kind) << c.path;
}

// Encodes the same image in the given format. The scratch path is used by TIFF alone and is
// overwritten by the next call with it, while the bytes returned stay valid.
Bytes fixture(ImageKind kind, const img::Image& image, const std::filesystem::path& scratch) {
  switch (kind) {
    case ImageKind::Png: return img::png(image);
    case ImageKind::Jpeg: return img::jpeg(image, 95);
    case ImageKind::Gif: return img::gif(image);
    case ImageKind::WebP: return img::webp(image);
    case ImageKind::Tiff: return img::tiff(image, scratch);
    case ImageKind::Bmp: return img::bmp(image);
    case ImageKind::Ico: return img::ico(image);
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a kind is added without a fixture.
  return {};
}

// The loops over formats run on this list, so a new kind isn't tested until it is added here by
// hand.
constexpr ImageKind ALL_KINDS[] = {ImageKind::Png, ImageKind::Jpeg, ImageKind::Gif, ImageKind::WebP,
                                   ImageKind::Tiff, ImageKind::Bmp, ImageKind::Ico};

// Takes each format through the same steps as a preview: open, read the size, then decode. Size is
// checked before decode, since it must be known from opening alone.
TEST(Decoder, EveryFormatDecodesItsPixels) {
  testing::Sandbox box;
  img::Image image = img::solid(7, 5, {200, 40, 90});
  for (ImageKind kind : ALL_KINDS) {
    auto decoder = open_image_decoder(fixture(kind, image, box / "t.tif"), kind, 460, 4'194'304);
    ASSERT_TRUE(decoder) << kind_name(kind) << ": " << decoder.error().describe();
    EXPECT_EQ((*decoder)->width(), 7u);
    EXPECT_EQ((*decoder)->height(), 5u);
    auto pixels = (*decoder)->decode();
    ASSERT_TRUE(pixels) << kind_name(kind) << ": " << pixels.error().describe();
    // Three or four channels are both right here, as some formats give an alpha channel even for
    // an opaque image.
    ASSERT_GE(pixels->channels, 3);
    const std::uint8_t* p = img::pixel(*pixels, 3, 2);
    // The tolerance is for the lossy formats: JPEG doesn't give back exactly the values it was
    // given.
    EXPECT_NEAR(p[0], 200, 4) << kind_name(kind);
    EXPECT_NEAR(p[1], 40, 4) << kind_name(kind);
    EXPECT_NEAR(p[2], 90, 4) << kind_name(kind);
  }
  // The fixture's second form of ICO only has to open and decode; its colours aren't compared.
  auto inside = open_image_decoder(img::ico(image, true), ImageKind::Ico, 460, 4'194'304);
  ASSERT_TRUE(inside);
  EXPECT_TRUE((*inside)->decode());
}

// Pixels come out with their colour as stored, not multiplied by their alpha: the preview lays
// them on white itself. A GIF has no partial transparency.
TEST(Decoder, TransparencyReachesThePixels) {
  testing::Sandbox box;
  img::Image image = img::solid(4, 4, {200, 120, 40, 255});
  // The alpha byte of pixel (1, 1): row 1 of 4 pixels plus column 1 is pixel 5, and 5 x 4 + 3 =
  // 23. The next line does the same for (2, 2), byte 43. JPEG is missing from the loop because it
  // has no alpha.
  image.pixels[(1 * 4 + 1) * 4 + 3] = 0;
  image.pixels[(2 * 4 + 2) * 4 + 3] = 128;
  for (ImageKind kind : {ImageKind::Png, ImageKind::Gif, ImageKind::WebP, ImageKind::Tiff, ImageKind::Bmp,
                         ImageKind::Ico}) {
    auto decoder = open_image_decoder(fixture(kind, image, box / "t.tif"), kind, 460, 4'194'304);
    ASSERT_TRUE(decoder) << kind_name(kind) << ": " << decoder.error().describe();
    auto pixels = (*decoder)->decode();
    ASSERT_TRUE(pixels) << kind_name(kind);
    ASSERT_EQ(pixels->channels, 4) << kind_name(kind);
    EXPECT_EQ(img::pixel(*pixels, 1, 1)[3], 0) << kind_name(kind);
    // A neighbour that was left opaque, which shows that the alpha belongs to single pixels and
    // isn't spread over the image.
    EXPECT_EQ(img::pixel(*pixels, 2, 1)[3], 255) << kind_name(kind);
    // A GIF pixel is either clear or opaque, so the half-transparent one has no value to compare.
    if (kind == ImageKind::Gif) continue;
    const std::uint8_t* half = img::pixel(*pixels, 2, 2);
    EXPECT_NEAR(half[3], 128, 1) << kind_name(kind);
    // Red multiplied by its alpha would be about 100 here, far outside the tolerance of 2, which
    // only leaves room for rounding.
    EXPECT_NEAR(half[0], 200, 2) << kind_name(kind);
    EXPECT_NEAR(half[1], 120, 2) << kind_name(kind);
    EXPECT_NEAR(half[2], 40, 2) << kind_name(kind);
  }
}

// The caller names the kind and the bytes have to confirm it: a valid PNG opened as JPEG is
// refused, not decoded as what it is. Input too short for a signature, down to no bytes at all, is
// an error too.
TEST(Decoder, SignatureMustMatchTheKind) {
  auto wrong = open_image_decoder(img::png(img::solid(2, 2, {1, 2, 3})), ImageKind::Jpeg, 460, 4'194'304);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "The file doesn't match its image type.");
  EXPECT_FALSE(open_image_decoder(to_bytes("not an image"), ImageKind::Png, 460, 4'194'304));
  EXPECT_FALSE(open_image_decoder({}, ImageKind::Png, 460, 4'194'304));
}

TEST(Decoder, PixelCountAndSideLimitsUseTheHeaderAlone) {
  // 10,000 x 5,000 is 50,000,000 pixels and passes; one more row makes 50,010,000 and is refused.
  // Both sides are below the side limit, so it isn't the side that decides.
  EXPECT_TRUE(open_image_decoder(img::png_header(10'000, 5'000), ImageKind::Png, MAX_IMAGE_SIDE, MAX_DECODER_MEMORY));
  auto over = open_image_decoder(img::png_header(10'000, 5'001), ImageKind::Png, MAX_IMAGE_SIDE, MAX_DECODER_MEMORY);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "This image is too large to preview.");
  // Memory: 3 bytes a pixel of RGB against a limit one byte short.
  auto memory = open_image_decoder(img::png_header(100, 100), ImageKind::Png, MAX_IMAGE_SIDE, 29'999);
  // 100 x 100 pixels of 3 bytes need 30,000 bytes, so a limit of 29,999 is the nearest that must
  // fail. The user sees the same message as for too many pixels.
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().message, "This image is too large to preview.");
  // A side above the decoder's limit is the decoder's own refusal.
  auto side = open_image_decoder(img::png_header(16'385, 1), ImageKind::Png, MAX_IMAGE_SIDE, MAX_DECODER_MEMORY);
  ASSERT_FALSE(side);
  // Only the difference in wording is checked, as the text comes from the decoder and not from
  // this project's own size check.
  EXPECT_NE(side.error().message, "This image is too large to preview.");
  EXPECT_FALSE(open_image_decoder(img::png_header(0, 10), ImageKind::Png, MAX_IMAGE_SIDE, MAX_DECODER_MEMORY));
}

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; GCC doesn't install the header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the allocator holds now. AddressSanitizer brings its own malloc, which glibc's counters
// don't see.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own count of live bytes, used for the same before-and-after comparison as the
  // glibc figures below.
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  // glibc counts blocks from its arenas and blocks mapped on their own separately. Large buffers
  // are usually of the second sort, so leaving out hblkhd would hide the very allocations the test
  // looks for.
  return info.uordblks + info.hblkhd;
#endif
}

// libpng inflated and kept every text chunk before the pixels, each up to the per-chunk cap: a
// 2 MB file held about 2 GB before any of the decoder's limits. Here 64 MB of text in 68 KB.
TEST(Decoder, PngTextChunksAreNotKept) {
  // Each chunk inflates to 1 MiB of one repeated letter, which zlib packs into about a kilobyte.
  Bytes text(1 << 20, 'x');
  // zlib reads this as the room available and overwrites it with the length used. The buffer keeps
  // its larger size, so only the first packed_size bytes are copied below.
  uLongf packed_size = compressBound(static_cast<uLong>(text.size()));
  Bytes packed(packed_size);
  ASSERT_EQ(compress2(packed.data(), &packed_size, text.data(), static_cast<uLong>(text.size()), 9), Z_OK);
  // A zTXt chunk starts with a keyword and its terminating zero; the second zero is the
  // compression method, deflate. The zlib stream follows directly.
  Bytes body{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  body.insert(body.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_size));
  Bytes chunks;
  for (int i = 0; i < 64; ++i) img::png_chunk(chunks, "zTXt", body);
  Bytes file = img::png(img::solid(1, 1, {10, 20, 30}));
  // The signature takes 8 bytes and IHDR 25: length 4, type 4, data 13 and CRC 4. IHDR has to come
  // first in a PNG, so 33 is the earliest place for other chunks.
  file.insert(file.begin() + 33, chunks.begin(), chunks.end());  // after the signature and IHDR

  // Taken after the test's own buffers exist, so they are in both figures. The file is then moved
  // into the decoder, which adds no second copy on the test's side.
  std::size_t before = allocated_bytes();
  auto decoder = open_image_decoder(std::move(file), ImageKind::Png, MAX_IMAGE_SIDE, MAX_DECODER_MEMORY);
  ASSERT_TRUE(decoder) << decoder.error().describe();
  // Measured while the decoder is alive, because whatever it keeps is freed with it. The 64 texts
  // would come to 67,108,864 bytes, more than eight times the margin.
  EXPECT_LT(allocated_bytes(), before + 8'000'000);
  auto image = (*decoder)->decode();
  ASSERT_TRUE(image) << image.error().describe();
  // The image behind the text chunks must still decode, so skipping them can't have lost the place
  // in the file.
  EXPECT_EQ(image->pixels, (Bytes{10, 20, 30}));
}

// Regression: libtiff 4.5 refused every uncompressed tiled file read through a handle it could not
// map ("Invalid tile byte count"), so such images had no preview.
TEST(Decoder, TiffIsReadInRowsAndTilesCompressedOrNot) {
  testing::Sandbox box;
  // Tile sides in TIFF are multiples of 16, so 19 x 21 can't be filled by whole tiles: the decoder
  // has to leave out the padding at the right and bottom edges.
  const img::Image image = img::pattern(19, 21, 3);
  struct Case {
    const char* what;
    img::TiffForm form;
  };
  // The numbers are TIFF's compression codes, 5 for LZW and 1 for none; the flag chooses tiles.
  const Case cases[] = {
      {"LZW rows", {5, false}},
      {"plain rows", {1, false}},
      {"LZW tiles", {5, true}},
      {"plain tiles", {1, true}},
  };
  for (const Case& c : cases) {
    auto decoder = open_image_decoder(img::tiff(image, box / "t.tif", 1, c.form), ImageKind::Tiff, 460, 4'194'304);
    ASSERT_TRUE(decoder) << c.what << ": " << decoder.error().describe();
    auto pixels = (*decoder)->decode();
    ASSERT_TRUE(pixels) << c.what << ": " << pixels.error().describe();
    // Both forms of compression are lossless, so the pixels must be equal and no tolerance is
    // needed.
    EXPECT_EQ(pixels->pixels, image.pixels) << c.what;
  }
}

// An 18 x 1 grey and alpha TIFF repeating three (grey, alpha) pairs as stored, in strips or in
// 16 x 16 tiles.
Bytes grey_alpha_tiff(const std::filesystem::path& scratch, std::uint16_t bits, std::uint16_t photometric,
                      std::uint16_t alpha, bool tiled, std::initializer_list<std::uint16_t> pairs) {
  // Two more than a tile's 16 columns, so the tiled form needs a second tile, of which only two
  // columns belong to the image.
  constexpr std::uint32_t WIDTH = 18;
  std::vector<std::uint16_t> samples;
  for (std::uint32_t x = 0; x < WIDTH; ++x) {
    // Pair x % 3 starts at twice that index: column 4 takes pair 1, values 2 and 3. The list must
    // therefore hold six values.
    samples.insert(samples.end(), {*(pairs.begin() + x % 3 * 2), *(pairs.begin() + x % 3 * 2 + 1)});
  }
  TIFF* file = TIFFOpen(scratch.c_str(), "w");
  TIFFSetField(file, TIFFTAG_IMAGEWIDTH, WIDTH);
  TIFFSetField(file, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(file, TIFFTAG_SAMPLESPERPIXEL, 2);
  TIFFSetField(file, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(file, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(file, TIFFTAG_PHOTOMETRIC, photometric);
  // One sample beyond the grey; the value passed by address tells whether the grey has been
  // multiplied by its alpha.
  TIFFSetField(file, TIFFTAG_EXTRASAMPLES, 1, &alpha);
  TIFFSetField(file, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  if (tiled) {
    TIFFSetField(file, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(file, TIFFTAG_TILELENGTH, 16);
  }
  // Writes count pixels from column from, as the one scanline or as a tile. The samples alternate
  // grey and alpha, so pixel n starts at sample 2n.
  auto write = [&](std::uint32_t from, std::uint32_t count, std::size_t padded) {
    Bytes data;
    for (std::uint32_t i = from * 2; i < (from + count) * 2; ++i) {
      // libtiff takes 16-bit samples in the machine's order and does any swapping for the file
      // itself, so the two bytes are copied as they are in memory.
      const auto* sample = reinterpret_cast<const std::uint8_t*>(&samples[i]);  // in the machine's order
      if (bits == 8) data.push_back(static_cast<std::uint8_t>(samples[i]));
      if (bits == 16) data.insert(data.end(), sample, sample + 2);
    }
    // libtiff reads a full tile from the buffer even if the image covers one row of it, so the
    // rest is filled with zeros. For a scanline padded is 0 and nothing is added.
    data.resize(std::max(data.size(), padded), 0);
    if (!tiled) return TIFFWriteScanline(file, data.data(), 0, 0) == 1;
    // The two calls report success differently: a scanline gives 1, a tile the number of bytes
    // written, or -1 on failure.
    return TIFFWriteTile(file, data.data(), from, 0, 0, 0) > 0;
  };
  // 256 pixels of two samples: 512 bytes at 8 bits, 1,024 at 16.
  std::size_t tile_bytes = 16 * 16 * 2 * bits / 8;
  bool written = tiled ? write(0, 16, tile_bytes) && write(16, 2, tile_bytes) : write(0, WIDTH, 0);
  // Closing writes the directory and whatever is still buffered, so the file can be read back only
  // after this.
  TIFFClose(file);
  // An empty result tells the caller that the fixture failed, which is kept apart from a decoder
  // failure by the assertion on it.
  if (!written) return {};
  std::ifstream in(scratch, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// libtiff passes 8-bit grey with alpha through as stored and drops the alpha of 16-bit grey:
// grey 100 at alpha 128 came out as 199, and a clear pixel kept its grey.
TEST(Decoder, TiffGreyAndAlphaIsLaidOnWhite) {
  testing::Sandbox box;
  struct Case {
    const char* what;
    std::uint16_t bits, photometric, alpha;
    bool tiled;
    std::initializer_list<std::uint16_t> pairs;  // grey 100 at alpha 128, 200 clear, 50 opaque
  };
  // All cases store the same three pixels in other ways, so one list of results serves them all.
  // Premultiplied, 100 at alpha 128 is stored as 100 x 128 / 255 = 50; in 16 bits each value is
  // 257 times as large, 100 becoming 25,700; where 0 is white, 100 is stored as 255 - 100 = 155.
  const Case cases[] = {
      {"8 bits", 8, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA, false, {100, 128, 200, 0, 50, 255}},
      {"8 bits premultiplied", 8, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_ASSOCALPHA, false,
       {50, 128, 0, 0, 50, 255}},
      {"16 bits", 16, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA, false,
       {25'700, 32'896, 51'400, 0, 12'850, 65'535}},
      {"16 bits premultiplied", 16, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_ASSOCALPHA, false,
       {12'900, 32'896, 0, 0, 12'850, 65'535}},
      {"8 bits, 0 is white", 8, PHOTOMETRIC_MINISWHITE, EXTRASAMPLE_UNASSALPHA, false,
       {155, 128, 55, 0, 205, 255}},
      {"8 bits in tiles", 8, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA, true,
       {100, 128, 200, 0, 50, 255}},
  };
  // 255 - ((255 - c) x a + 127) / 255 of each pair.
  const std::uint8_t laid[] = {177, 255, 50};
  for (const Case& c : cases) {
    Bytes file = grey_alpha_tiff(box / "t.tif", c.bits, c.photometric, c.alpha, c.tiled, c.pairs);
    ASSERT_FALSE(file.empty()) << c.what;
    auto decoder = open_image_decoder(std::move(file), ImageKind::Tiff, 460, 4'194'304);
    ASSERT_TRUE(decoder) << c.what << ": " << decoder.error().describe();
    auto image = (*decoder)->decode();
    ASSERT_TRUE(image) << c.what << ": " << image.error().describe();
    // Flattened here as well because the decoder may hand over the alpha or have dealt with it
    // already; the test holds for the result of both steps together.
    Image flat = detail::flatten_on_white(std::move(*image));
    ASSERT_EQ(flat.channels, 3) << c.what;
    for (std::uint32_t x = 0; x < flat.width; ++x) {
      // In the tiled case columns 16 and 17 come from the second tile and must continue the
      // pattern with 255 and 50.
      EXPECT_EQ(img::pixel(flat, x, 0)[0], laid[x % 3]) << c.what << ", pixel " << x;
    }
  }
}

// Every prefix and a spread of single-byte changes of each fixture: an error or an image,
// never a crash (the sanitizers watch).
TEST(Decoder, DamagedFilesAreErrors) {
  testing::Sandbox box;
  img::Image image = img::pattern(19, 11, 4);
  std::vector<std::pair<ImageKind, Bytes>> files;
  for (ImageKind kind : ALL_KINDS) files.emplace_back(kind, fixture(kind, image, box / "t.tif"));
  files.emplace_back(ImageKind::Ico, img::ico(image, true));
  files.emplace_back(ImageKind::Png, img::png(image, true));
  // These two add grey with alpha, in the fixture's usual form and as 16-bit premultiplied tiles,
  // which the colour images above don't reach.
  files.emplace_back(ImageKind::Tiff, img::tiff(img::pattern(19, 11, 2), box / "t.tif"));  // grey and alpha
  files.emplace_back(ImageKind::Tiff, grey_alpha_tiff(box / "t.tif", 16, PHOTOMETRIC_MINISBLACK,
                                                      EXTRASAMPLE_ASSOCALPHA, true, {1, 2, 3, 4, 5, 6}));
  for (const auto& [kind, bytes] : files) {
    // Asserts nothing, since damage may still leave a readable image. The orientation is asked for
    // as well, so that its parsing meets the damaged bytes too.
    auto attempt = [&](Bytes data) {
      auto decoder = open_image_decoder(std::move(data), kind, 460, 4'194'304);
      if (decoder) {
        (void)(*decoder)->orientation();
        (void)(*decoder)->decode();
      }
    };
    // The step spreads about a hundred cuts over the file: 970 bytes give 0, 10, 20 and so on,
    // beginning with an empty file. The minimum of 1 keeps a file shorter than 97 bytes from
    // looping forever on a step of 0.
    for (std::size_t cut = 0; cut < bytes.size(); cut += std::max<std::size_t>(1, bytes.size() / 97)) {
      attempt(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
    for (std::size_t at = 0; at < bytes.size(); at += std::max<std::size_t>(1, bytes.size() / 131)) {
      // No bits, all bits and the top bit alone: values that turn lengths and counts into zero,
      // the largest or a negative number. Each change starts from the intact bytes, so only one
      // byte differs at a time.
      for (std::uint8_t value : {0x00, 0xFF, 0x80}) {
        Bytes changed = bytes;
        changed[at] = value;
        attempt(std::move(changed));
      }
    }
  }
}

class LoadPreviewImage : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    auto path = box_ / name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before a test opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static base::FileHandle open(const std::filesystem::path& path, int flags = O_RDONLY) {
    // The flags are open to the caller because a folder has to be opened with O_DIRECTORY in one
    // of the tests.
    return base::FileHandle(::open(path.c_str(), flags | O_CLOEXEC));
  }
  testing::Sandbox box_;
};

TEST_F(LoadPreviewImage, RefusesByNameTypeAndSize) {
  // The name says JPEG and the content is PNG: the extension chooses the decoder, and its
  // signature check then refuses the file.
  auto png = write("x.jpg", img::png(img::solid(3, 3, {9, 9, 9})));
  auto mismatch = load_preview_image(open(png), png);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "The file doesn't match its image type.");

  auto text = write("notes.txt", to_bytes("hello"));
  EXPECT_EQ(load_preview_image(open(text), text).error().message, "Unsupported image type.");

  std::filesystem::create_directory(box_ / "folder.png");
  // The name has a known extension, so the refusal comes from what the handle refers to. A folder
  // gets the same message as a file that is too large.
  auto folder = load_preview_image(open(box_ / "folder.png", O_RDONLY | O_DIRECTORY), box_ / "folder.png");
  EXPECT_EQ(folder.error().message, "This image is too large to preview.");
}

TEST_F(LoadPreviewImage, SizeLimitIsInclusive) {
  auto exact = write("exact.png", img::png_header(10, 10));
  // Growing the file fills it with zeros after the header, which takes little real disk space on
  // most file systems. At exactly the limit it must still load, and one byte more is refused.
  std::filesystem::resize_file(exact, MAX_IMAGE_FILE_BYTES);
  EXPECT_TRUE(load_preview_image(open(exact), exact));
  std::filesystem::resize_file(exact, MAX_IMAGE_FILE_BYTES + 1);
  EXPECT_EQ(load_preview_image(open(exact), exact).error().message, "This image is too large to preview.");
}

TEST_F(LoadPreviewImage, ReadsAtMostOneByteBeyondTheSize) {
  // A proc file reports a size of 0 but has content: the read stops after one byte and the
  // count differs from the size.
  auto changed = load_preview_image(open("/proc/self/status"), "status.png");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "The file changed while reading it.");
}

TEST_F(LoadPreviewImage, DecodeImageFileWrapsDecoderFailures) {
  const Bytes whole = img::png(img::pattern(40, 40, 3, true));
  // The cut takes the 12-byte IEND chunk and 28 bytes before it, while the header stays whole, so
  // the damage is in the later part of the file.
  const Bytes broken(whole.begin(), whole.end() - 40);
  auto path = write("broken.png", broken);
  auto result = decode_image_file(open(path), path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Couldn't read this image.");
  // The user gets one general message, and the decoder's own reason is kept among the causes.
  EXPECT_FALSE(result.error().causes.empty());
  auto good = write("good.png", img::png(img::pattern(40, 40, 3)));
  // An undamaged file goes through the same call, which shows that the failure above came from the
  // cut.
  EXPECT_TRUE(decode_image_file(open(good), good));
}

}  // namespace
}  // namespace ostrel::gallery
