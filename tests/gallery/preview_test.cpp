// Making previews, checking received ones, and choosing which items get them.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/codecs.hpp"
#include "gallery/detail/pixels.hpp"
#include "files/send_list.hpp"
#include "gallery/fixtures.hpp"
#include "gallery/image_permit.hpp"
#include "gallery/picks.hpp"
#include "gallery/preview.hpp"
#include "support/sandbox.hpp"

namespace ostrel::gallery {
namespace {

namespace img = testing::images;

// A failed expectation doesn't stop the test, so failure is reported here and null is returned.
// error() is evaluated only when the expectation fails, which is when there is an error to
// describe.
std::unique_ptr<ImageDecoder> open(Bytes bytes, ImageKind kind) {
  auto decoder = open_image_decoder(std::move(bytes), kind, MAX_IMAGE_SIDE, MAX_DECODER_MEMORY);
  EXPECT_TRUE(decoder) << decoder.error().describe();
  return decoder ? std::move(*decoder) : nullptr;
}

// Decodes the file and gives the picture a preview is encoded from. The tests below expect it
// flattened on white, turned upright and reduced to at most 460 a side. After a failure in
// preview_base the result is an empty Image, so later comparisons fail too.
Image base_of(Bytes bytes, ImageKind kind) {
  auto decoder = open(std::move(bytes), kind);
  auto base = detail::preview_base(*decoder);
  EXPECT_TRUE(base) << base.error().describe();
  return base ? std::move(*base) : Image{};
}

// The frame header of a JPEG: (is baseline, components, sampling byte of each, width, height).
struct JpegFrame {
  // Stays false when no frame header is found, so a JPEG that can't be read this way doesn't pass
  // for baseline.
  bool baseline = false;
  int components = 0;
  // The high four bits are the horizontal factor and the low four the vertical one, so 0x11 means
  // one by one.
  std::vector<int> sampling;
  unsigned width = 0;
  unsigned height = 0;
};
// Starts after the two-byte start marker and hops from segment to segment until it meets a frame
// header. The stored length counts its own two bytes but not the marker, hence 2 + length: a
// segment at 2 with length 16 is followed by one at 20.
JpegFrame frame_of(const Bytes& jpeg) {
  JpegFrame frame;
  for (std::size_t at = 2; at + 4 < jpeg.size();) {
    if (jpeg[at] != 0xFF) break;
    int marker = jpeg[at + 1];
    std::size_t length = (jpeg[at + 2] << 8) | jpeg[at + 3];
    // C0 is baseline and C1 to C3 are other kinds of frame. The range must end there, because C4
    // introduces Huffman tables.
    if (marker >= 0xC0 && marker <= 0xC3) {
      frame.baseline = marker == 0xC0;
      // Byte at + 4 holds the sample precision, and the height is stored before the width.
      frame.height = (jpeg[at + 5] << 8) | jpeg[at + 6];
      frame.width = (jpeg[at + 7] << 8) | jpeg[at + 8];
      frame.components = jpeg[at + 9];
      // A component takes three bytes: its id, its sampling and its quantisation table. The first
      // one begins at at + 10, so its sampling is at at + 11.
      for (int c = 0; c < frame.components; ++c) frame.sampling.push_back(jpeg[at + 11 + c * 3]);
      break;
    }
    at += 2 + length;
  }
  return frame;
}

TEST(Preview, FlatteningLaysAlphaOnWhite) {
  struct Case {
    std::uint8_t colour, alpha, expected;
  };
  // Expected is (colour * alpha + 255 * (255 - alpha)) / 255. Colour 100 at alpha 51 gives 20 +
  // 204 = 224, and black at 128 gives 127. White stays 255 at alpha 7, which would show a rounding
  // loss.
  const Case cases[] = {{0, 0, 255}, {0, 128, 127}, {10, 255, 10}, {200, 255, 200}, {255, 7, 255}, {100, 51, 224}};
  for (const Case& c : cases) {
    Image flat = detail::flatten_on_white(img::solid(1, 1, {c.colour, c.colour, c.colour, c.alpha}));
    ASSERT_EQ(flat.channels, 3);
    EXPECT_EQ(flat.pixels[0], c.expected) << int(c.colour) << " at alpha " << int(c.alpha);
    // Reading the third byte also shows that grey with alpha is widened to three channels.
    Image grey = detail::flatten_on_white(img::solid(1, 1, {c.colour, c.alpha}));
    EXPECT_EQ(grey.pixels[2], c.expected);
  }
  // Several pixels at once, both pixel types.
  Image row{3, 1, 2, {0, 0, 0, 128, 10, 255}};
  EXPECT_EQ(detail::flatten_on_white(row).pixels, (Bytes{255, 255, 255, 127, 127, 127, 10, 10, 10}));
  Image rgba{3, 1, 4, {0, 0, 0, 0, 0, 0, 0, 128, 10, 20, 30, 255}};
  EXPECT_EQ(detail::flatten_on_white(rgba).pixels, (Bytes{255, 255, 255, 127, 127, 127, 10, 20, 30}));
  // Through a decoder: a PNG whose left pixel is transparent and right one half-covered black.
  Image image = img::solid(2, 1, {0, 0, 0, 0});
  // Byte 7 is the alpha of the second pixel: four bytes for the first, then three colours.
  image.pixels[7] = 128;
  Image base = base_of(img::png(image), ImageKind::Png);
  EXPECT_EQ(base.pixels, (Bytes{255, 255, 255, 127, 127, 127}));
}

TEST(Preview, ReducesOnlyAbove460) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // 460 itself is left alone. For 461 x 10 the short side works out at 9.98 and must become 10,
  // not 9. For 3 x 2000 it works out at 0.69 and must become 1, since a side of 0 would leave no
  // picture.
  const Case cases[] = {{460, 300, 460, 300}, {461, 10, 460, 10}, {1000, 500, 460, 230}, {3, 2000, 1, 460}};
  for (const Case& c : cases) {
    Image base = base_of(img::png(img::pattern(c.w, c.h, 3)), ImageKind::Png);
    EXPECT_EQ(base.width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(base.height, c.out_h) << c.w << "x" << c.h;
  }
  // Area averaging of two columns into one.
  Image pair = img::solid(920, 1, {0, 0, 0});
  // Sets red to 200 in the odd columns and leaves the even ones at 0, so each pair of neighbours
  // averages to 100.
  for (std::size_t x = 1; x < 920; x += 2) pair.pixels[x * 3] = 200;
  Image reduced = detail::reduce_by_area(pair, 460, 1);
  EXPECT_EQ(reduced.pixels[0], 100);
}

TEST(Preview, OrientationTurnsThePictureUpright) {
  // A 40 x 20 picture, red on its left half, stored turned: tag 6 asks for a quarter turn
  // clockwise, so the upright picture is 20 x 40 with red on its top half.
  Image stored = img::solid(40, 20, {0, 0, 255});
  // Repaints columns 0 to 19 from blue to red; the right half stays blue.
  for (std::uint32_t y = 0; y < 20; ++y) {
    for (std::uint32_t x = 0; x < 20; ++x) {
      std::uint8_t* p = stored.pixels.data() + (y * 40 + x) * 3;
      p[0] = 255;
      p[2] = 0;
    }
  }
  testing::Sandbox box;
  // The same turned picture goes through both places an orientation can come from here, the EXIF
  // block and the TIFF tag.
  for (auto [kind, bytes] : {std::pair{ImageKind::Jpeg, img::jpeg(stored, 95, 6)},
                             std::pair{ImageKind::Tiff, img::tiff(stored, box / "o.tif", 6)}}) {
    Image base = base_of(bytes, kind);
    ASSERT_EQ(base.width, 20u) << kind_name(kind);
    ASSERT_EQ(base.height, 40u);
    // JPEG is lossy, so red is compared with loose bounds. Rows 5 and 35 are both well away from
    // the colour edge at row 20.
    EXPECT_GT(img::pixel(base, 10, 5)[0], 200) << kind_name(kind);
    EXPECT_LT(img::pixel(base, 10, 35)[0], 60);
  }
  // Each of the eight tags on a 2 x 1 picture [a b].
  Image ab = img::solid(2, 1, {0});
  // The values 0 and 1 only tell the two pixels a and b apart.
  ab.pixels[1] = 1;
  struct Case {
    Orientation o;
    std::uint32_t w, h;
    Bytes pixels;
  };
  // A single row looks the same after a vertical flip. That is why Transpose and Rotate90 expect
  // the same pixels, as do Transverse and Rotate270.
  const Case cases[] = {
      {Orientation::Identity, 2, 1, {0, 1}},   {Orientation::FlipHorizontal, 2, 1, {1, 0}},
      {Orientation::Rotate180, 2, 1, {1, 0}},  {Orientation::FlipVertical, 2, 1, {0, 1}},
      {Orientation::Transpose, 1, 2, {0, 1}},  {Orientation::Rotate90, 1, 2, {0, 1}},
      {Orientation::Transverse, 1, 2, {1, 0}}, {Orientation::Rotate270, 1, 2, {1, 0}},
  };
  for (const Case& c : cases) {
    Image turned = detail::apply_orientation(ab, c.o);
    EXPECT_EQ(turned.width, c.w) << int(c.o);
    EXPECT_EQ(turned.height, c.h) << int(c.o);
    EXPECT_EQ(turned.pixels, c.pixels) << int(c.o);
  }
}

// Takes a noisy picture, larger than a preview in both directions, through the whole path to
// base64 text. The result is then checked twice, from its header bytes and by a separate decoder.
TEST(Preview, IsASmallBaselineJpegWithoutSubsampling) {
  testing::Sandbox box;
  auto text = make_preview_jpeg(open(img::png(img::pattern(1200, 900, 3, true)), ImageKind::Png));
  ASSERT_TRUE(text) << text.error().describe();
  auto jpeg = base::base64_decode(*text);
  ASSERT_TRUE(jpeg);
  EXPECT_LE(jpeg->size(), MAX_PREVIEW_JPEG);
  JpegFrame frame = frame_of(*jpeg);
  EXPECT_TRUE(frame.baseline);
  EXPECT_EQ(frame.components, 3);
  // Equal factors for the three components mean that colour is stored at the full resolution of
  // brightness.
  EXPECT_EQ(frame.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  EXPECT_LE(std::max(frame.width, frame.height), MAX_PREVIEW_SIDE);

  // And as an independent decoder sees it.
  auto path = box / "preview.jpg";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the other process opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  // Debian's own interpreter, which has python3-pil.
  std::string command = "/usr/bin/python3 -c \"from PIL import Image, JpegImagePlugin as J; im = Image.open('" + path.string() +
                        "'); im.load(); print(im.size[0], im.size[1], im.mode, J.get_sampling(im), "
                        "int(im.info.get('progressive', 0)))\"";
  // The command prints width, height, mode, sampling and progressive flag on one line. load() is
  // needed because open() alone reads little more than the header.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  // fgets returns null when the command printed nothing, for instance because the import failed.
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  // Sampling 0 is the library's code for 4:4:4, and the last 0 means not progressive.
  EXPECT_EQ(std::string(line), std::to_string(frame.width) + " " + std::to_string(frame.height) + " RGB 0 0\n");

  // Grey pictures come out with three components too.
  auto grey = make_preview_jpeg(open(img::jpeg(img::pattern(50, 40, 1)), ImageKind::Jpeg));
  ASSERT_TRUE(grey);
  EXPECT_EQ(frame_of(*base::base64_decode(*grey)).components, 3);
}

// Uses the size of one result as the limit for the next call, so the test needs no fixed byte
// counts. It relies on the same picture encoding to the same bytes each time.
TEST(Preview, RungsStopAtTheFirstThatFits) {
  Image base = base_of(img::png(img::pattern(460, 400, 3, true)), ImageKind::Png);
  // With no real limit the first rung is accepted, whatever its size.
  auto first = detail::encode_rungs(base, SIZE_MAX);
  ASSERT_TRUE(first);
  // A result exactly as large as the limit still fits.
  auto exact = detail::encode_rungs(base, first->size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, *first);
  // One byte less rules the first rung out and forces the next one.
  auto second = detail::encode_rungs(base, first->size() - 1);
  ASSERT_TRUE(second);
  EXPECT_LT(second->size(), first->size());
  EXPECT_EQ(frame_of(*second).width, 460u);  // (460, 70): same size, lower quality
  // No JPEG fits in 0 bytes, so the rungs run out and the error is returned.
  auto last = detail::encode_rungs(base, 0);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "Couldn't make a small enough preview.");
}

// Without noise the gradient compresses well, which keeps these texts short.
std::string jpeg_text(std::uint32_t w, std::uint32_t h) { return base::base64_encode(img::jpeg(img::pattern(w, h, 3), 80)); }

TEST(CheckPreviewImage, KeepsOnlyCanonicalSmallJpegs) {
  std::string good = jpeg_text(120, 90);
  // A JPEG whose base64 needs padding, for the unpadded case.
  std::string padded = good;
  // Base64 ends without '=' when the byte count is a multiple of three, so the picture is widened
  // until its size isn't.
  for (std::uint32_t w = 121; padded.back() != '='; ++w) padded = jpeg_text(w, 90);
  Bytes ends_d8 = img::jpeg(img::pattern(30, 30, 3));
  // Only the final byte changes, so the file ends in FF D8 and what comes before is still a normal
  // JPEG.
  ends_d8.back() = 0xD8;
  struct Case {
    const char* what;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"a good JPEG", good, true},
      {"460 px wide", jpeg_text(460, 20), true},
      {"87,385 characters", std::string(87'385, 'A'), false},
      {"missing padding", padded.substr(0, padded.find('=')), false},
      {"not ending in FF D9", base::base64_encode(ends_d8), false},
      {"a PNG", base::base64_encode(img::png(img::pattern(30, 30, 3))), false},
      {"461 px wide", jpeg_text(461, 20), false},
      {"one byte", base::base64_encode(Bytes{0xD9}), false},
      {"FF D9 alone", base::base64_encode(Bytes{0xFF, 0xD9}), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto kept = check_preview_image(c.text);
    EXPECT_EQ(kept.has_value(), c.kept) << c.what;
    if (kept) {
      // Accepted text must differ from what came in: the picture is encoded anew and the received
      // bytes aren't passed on.
      EXPECT_NE(*kept, c.text) << c.what << " is re-encoded";
    }
  }
}

TEST(FilterOfferPreviews, DropsAndSorts) {
  // With a single permit, one that isn't given back shows up at once in available(), and the next
  // case couldn't acquire it.
  runtime::Semaphore semaphore(1);
  std::string good = jpeg_text(40, 30);
  // Begins with FF D8 and ends with FF D9 like a JPEG, but holds no picture in between.
  std::string broken = base::base64_encode(Bytes{0xFF, 0xD8, 0xFF, 0x00, 0xFF, 0xD9});
  struct Case {
    const char* what;
    std::vector<PreviewPair> pairs;
    std::set<std::uint64_t> allowed;
    std::vector<std::uint64_t> kept;
  };
  // An index is taken by the first pair that names it, even if that picture turns out broken, so
  // the good one after it is dropped as well. The limit of six counts pairs in the order received,
  // before sorting: 6 down to 1 are considered and 0, the seventh, is left out although it is
  // allowed.
  const Case cases[] = {
      {"a broken picture claims its index", {{3, broken}, {3, good}}, {3}, {}},
      {"a repeated index", {{3, good}, {3, good}}, {3}, {3}},
      {"sorted by index", {{4, good}, {1, good}}, {1, 4}, {1, 4}},
      {"index not allowed", {{2, good}, {0, good}}, {0}, {0}},
      {"only the first six", {{6, good}, {5, good}, {4, good}, {3, good}, {2, good}, {1, good}, {0, good}},
       {0, 1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit);
    // The permit is moved in, so the function owns it and must release it by the time it returns.
    auto kept = filter_offer_previews(c.pairs, c.allowed, std::move(*permit));
    std::vector<std::uint64_t> indices;
    for (const auto& pair : kept) {
      indices.push_back(pair.index);
      // What the filter returns has to pass the same check again.
      EXPECT_TRUE(check_preview_image(pair.text)) << c.what;
    }
    EXPECT_EQ(indices, c.kept) << c.what;
    EXPECT_EQ(semaphore.available(), 1u) << c.what << ": the permit is returned";
  }
}

files::Entry file(std::string path) { return {std::move(path), 10}; }
// An entry without a size is a folder.
files::Entry folder(std::string path) { return {std::move(path), std::nullopt}; }

TEST(Picks, TopLevelImagesOnly) {
  files::Manifest manifest{{file("a.png"), folder("dir"), file("dir/b.png"), file("c.jpg")}};
  // Indices count files only: the folder is skipped, a.png is 0, dir/b.png is 1 and c.jpg is 2.
  // The nested image is not chosen but still uses up its number.
  EXPECT_EQ(preview_indices(manifest, 6), (std::set<std::uint64_t>{0, 2}));
  EXPECT_EQ(preview_indices(manifest, 1), (std::set<std::uint64_t>{0}));
  EXPECT_TRUE(preview_indices(manifest, 0).empty());

  // The local path decides for picks; the nested file takes its source.
  files::Prepared prepared{manifest, {{"/home/u/a.png", {}}, {"/home/u/dir/b.png", {}}, {"/home/u/c.jpg", {}}}};
  // Differs from the 10 that file() sets, so the pick is seen to carry the size from its own
  // entry.
  prepared.manifest.entries[0].bytes = 7;
  auto picks = pick_preview_images(prepared);
  ASSERT_EQ(picks.size(), 2u);
  // Compares addresses: a pick refers to the source inside `prepared` and doesn't copy it, so
  // `prepared` must outlive the picks.
  EXPECT_EQ(&picks[0].source.get(), &prepared.sources[0]);
  EXPECT_EQ(picks[0].index, 0u);
  EXPECT_EQ(picks[0].bytes, 7u);
  EXPECT_EQ(&picks[1].source.get(), &prepared.sources[2]);
  EXPECT_EQ(picks[1].index, 2u);

  files::Prepared seven;
  for (int i = 0; i < 7; ++i) {
    seven.manifest.entries.push_back(file("p" + std::to_string(i) + ".png"));
    seven.sources.push_back({"/p" + std::to_string(i) + ".png", {}});
  }
  // pick_preview_images takes no limit and stops at six by itself, keeping the first ones.
  auto six = pick_preview_images(seven);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six.back().index, 5u);
  EXPECT_EQ(preview_indices(seven.manifest, 6).size(), 6u);
}

}  // namespace
}  // namespace ostrel::gallery

namespace ostrel::gallery {
namespace {

// Follows a real file from selection to preview, then replaces it on disk to show that the size
// and time noted at selection are compared with the file as it is now.
TEST(MakeSendPreview, ReopensThePickedFile) {
  testing::Sandbox box;
  auto path = box / "photo.png";
  // Opening the stream empties an existing file, and the stream is closed when the statement ends,
  // so the code under test sees complete contents.
  auto write = [&](const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  write(img::png(img::pattern(64, 48, 4)));
  std::vector<std::filesystem::path> picked{path};
  auto prepared = files::prepare_send_list(picked);
  ASSERT_TRUE(prepared) << prepared.error().describe();
  auto picks = pick_preview_images(*prepared);
  ASSERT_EQ(picks.size(), 1u);
  // Refers into `prepared`, so path and modification time remain those of the selection after the
  // file is rewritten.
  const files::Source& source = picks[0].source.get();

  runtime::Semaphore semaphore(1);
  // The only permit is acquired and handed over in one step, so it must be back before the second
  // call can take it.
  auto text = make_send_preview(source.path, picks[0].bytes, source.modified, std::move(*semaphore.try_acquire()));
  ASSERT_TRUE(text) << text.error().describe();
  EXPECT_TRUE(check_preview_image(*text));
  EXPECT_EQ(semaphore.available(), 1u);

  // The file is no longer the one that was picked: open_source_file's refusal, as it is.
  write(img::png(img::pattern(65, 48, 4)));
  auto changed = make_send_preview(source.path, picks[0].bytes, source.modified, std::move(*semaphore.try_acquire()));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "The file changed. Select it again.");
  // The permit comes back on the refusal path too.
  EXPECT_EQ(semaphore.available(), 1u);
}

}  // namespace
}  // namespace ostrel::gallery
