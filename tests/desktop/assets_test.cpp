// The embedded fixture folder (fixture_pages, embedded by ostrel_embed_assets) against the files
// themselves and against openssl as the hash oracle.

#include "desktop/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/programs.hpp"
#include "support/sandbox.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

fs::path fixture() { return fs::path(OSTREL_SOURCE_DIR) / "tests/desktop/fixture_pages"; }

// A file that cannot be opened gives empty Bytes and no error, so a missing file is caught by
// comparing the sets of paths, not here.
Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AssetsTest, everyFileOfTheFolderDecodesToItsBytes) {
  const AssetTable& table = embedded_assets();
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(fixture())) {
    // Builds the path in the form the table uses, with a leading slash and forward slashes:
    // nested/empty.txt becomes "/nested/empty.txt".
    if (entry.is_regular_file()) on_disk.insert("/" + entry.path().lexically_relative(fixture()).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& [path, stored] : list_assets(table)) {
    embedded.insert(path);
    auto decoded = read_asset(table, path);
    ASSERT_TRUE(decoded) << path;
    // The leading slash has to go, because joining an absolute path with / would discard the
    // fixture folder.
    EXPECT_EQ(*decoded, file_bytes(fixture() / path.substr(1))) << path;
  }
  // Equality of the sets works both ways: it fails for a file that was not embedded and for an
  // asset whose file is gone.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(on_disk.contains("/nested/empty.txt"));  // an empty file is a stream too
}

TEST(AssetsTest, scriptHashSourcesMatchOpensslSortedByText) {
  testing::Sandbox sandbox;
  // The set puts the sources in text order, which is the order the table is held to below.
  std::set<std::string> expected;
  for (const char* script : {"assets/app.js", "assets/mark.mjs", "assets/watch.js"}) {
    const fs::path digest = sandbox / "digest";
    // A policy's hash source is the base64 of the raw 32-byte digest, not of its hex text, hence
    // -binary.
    ASSERT_TRUE(testing::run_checked({"openssl", "dgst", "-sha256", "-binary", "-out", digest.string(),
                                      (fixture() / script).string()}));
    auto encoded = testing::run_program({"openssl", "base64", "-A", "-in", digest.string()});
    ASSERT_EQ(encoded.status, 0) << encoded.output;
    while (!encoded.output.empty() && encoded.output.back() == '\n') encoded.output.pop_back();
    // The single quotes belong to the source expression in a Content-Security-Policy.
    expected.insert("'sha256-" + encoded.output + "'");
  }
  const AssetTable& table = embedded_assets();
  const std::vector<std::string> sources(table.scripts.begin(), table.scripts.end());
  // Compared as vectors, so a wrong order or a repeated entry in the table fails too.
  EXPECT_EQ(sources, std::vector<std::string>(expected.begin(), expected.end()));
}

TEST(AssetsTest, onlyExactRequestPathsAreFound) {
  const AssetTable& table = embedded_assets();
  EXPECT_TRUE(read_asset(table, "/index.html"));
  // Near misses: no index page is supplied for "/", no slash is added or dropped, and a folder is
  // not an asset.
  for (const char* path : {"/", "index.html", "/index.htm", "/index.html/", "/assets", "/missing.js", ""}) {
    EXPECT_FALSE(read_asset(table, path)) << path;
  }
}

TEST(AssetsTest, aStreamThatDoesNotDecodeToItsSizeGivesNothing) {
  // Six bytes, recorded below with size 6, so returning them undecoded would satisfy a check of
  // the size alone.
  const Bytes garbage = {0x1b, 0x03, 0x00, 0xf8, 0x25, 0x00};
  const auto good = read_asset(embedded_assets(), "/index.html");
  // Shows that the real stream decodes with its true size, so the off-by-one entries below can be
  // refused only for their size. It also stops the test before the search result is dereferenced
  // if the page is absent.
  ASSERT_TRUE(good);
  const EmbeddedAsset& real = *std::find_if(embedded_assets().entries.begin(), embedded_assets().entries.end(),
                                            [](const EmbeddedAsset& e) { return e.path == "/index.html"; });
  const EmbeddedAsset entries[] = {
      {"/broken", garbage, 6},
      {"/longer", real.stream, real.size - 1},  // decodes to more than recorded
      {"/shorter", real.stream, real.size + 1},
  };
  const AssetTable broken{entries, {}};
  for (const EmbeddedAsset& e : entries) EXPECT_FALSE(read_asset(broken, e.path)) << e.path;
}

}  // namespace
}  // namespace ostrel::desktop
