// Writes the seed corpus of the fuzz targets: the test fixtures of every format, including
// their transparent, interlaced, oriented and icon variants. Run by fuzz/run.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/codecs.hpp"
#include "gallery/fixtures.hpp"

namespace img = ostrel::testing::images;

namespace {

void put(const std::filesystem::path& dir, const std::string& name, const ostrel::Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_corpus <corpus folder>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const auto scratch = std::filesystem::temp_directory_path() / "ostrel-corpus.tif";
  const img::Image rgb = img::pattern(23, 17, 3);
  const img::Image rgba = img::solid(9, 7, {30, 60, 90, 128});
  const img::Image grey = img::pattern(16, 12, 1);

  put(root / "png", "rgb.png", img::png(rgb));
  put(root / "png", "rgba.png", img::png(rgba));
  put(root / "png", "grey.png", img::png(grey, true));
  put(root / "png", "header.png", img::png_header(64, 48));
  put(root / "jpeg", "rgb.jpg", img::jpeg(rgb));
  put(root / "jpeg", "grey.jpg", img::jpeg(grey));
  put(root / "jpeg", "turned.jpg", img::jpeg(rgb, 80, 6));
  put(root / "gif", "rgba.gif", img::gif(rgba));
  put(root / "gif", "grey.gif", img::gif(grey));
  put(root / "webp", "rgb.webp", img::webp(rgb));
  put(root / "webp", "rgba.webp", img::webp(rgba));
  put(root / "tiff", "rgb.tif", img::tiff(rgb, scratch));
  put(root / "tiff", "rgba.tif", img::tiff(rgba, scratch, 8));
  put(root / "tiff", "grey.tif", img::tiff(grey, scratch));
  put(root / "bmp", "rgb.bmp", img::bmp(rgb));
  put(root / "bmp", "rgba.bmp", img::bmp(rgba));
  put(root / "ico", "dib.ico", img::ico(rgba));
  put(root / "ico", "png.ico", img::ico(rgb, true));
  // The preview checker takes text: the base64 of JPEGs, and a raw JPEG for the encoded path.
  put(root / "check_preview", "rgb.txt", ostrel::to_bytes(ostrel::base::base64_encode(img::jpeg(rgb))));
  put(root / "check_preview", "turned.txt", ostrel::to_bytes(ostrel::base::base64_encode(img::jpeg(rgb, 80, 6))));
  put(root / "check_preview", "raw.jpg", img::jpeg(grey));
  std::filesystem::remove(scratch);
  return 0;
}
