#include "files/pack/pack_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "archive_fixtures.hpp"
#include "files/send_list.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;
using crypto::Blake3Digest;
using testing::random_bytes;
using testing::text_bytes;
using testing::write_file;
using testing::pack;
using testing::Packed;
using testing::prepare;

class PackFolderTest : public ::testing::Test {
 protected:
  ostrel::testing::Sandbox sandbox;
  fs::path tree = sandbox / "docs";

  void SetUp() override {
    fs::create_directories(tree / "sub");
    fs::create_directories(tree / "empty folder");
    write_file(tree / "empty.txt", {});
    write_file(tree / "abc.txt", to_bytes("abc"));  // under 4 bytes: always stored
    write_file(tree / "text.txt", text_bytes(700'000));
    // Random first 64 KiB, then text that compresses well: decided by the sample, so stored.
    Bytes mixed = random_bytes(65'536);
    Bytes rest = text_bytes(400'000);
    mixed.insert(mixed.end(), rest.begin(), rest.end());
    write_file(tree / "sub" / "mixed.bin", mixed);
  }
};

TEST_F(PackFolderTest, packsATreeThatUnzipAcceptsAndZipinfoDescribes) {
  const Prepared prepared = prepare(tree);
  const Packed packed = pack(prepared);
  ASSERT_TRUE(packed.hashes) << packed.hashes.error().describe();

  // One hash per file, in list order.
  std::vector<Blake3Digest> expected;
  std::uint64_t total = 0;
  for (const Source& source : prepared.sources) {
    const Bytes content = testing::read_file(source.path);
    expected.push_back(crypto::blake3_hash(content));
    total += content.size();
  }
  EXPECT_EQ(*packed.hashes, expected);

  // Full chunks but the last; progress never decreases and ends at the total.
  ASSERT_GE(packed.chunks.size(), 2u);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < packed.chunks.size(); ++i) {
    const auto& chunk = packed.chunks[i];
    if (i + 1 < packed.chunks.size()) {
      EXPECT_EQ(chunk.data.size(), FOLDER_CHUNK_SIZE);
    }
    EXPECT_GE(chunk.data.size(), 1u);
    EXPECT_GE(chunk.progress, last);
    last = chunk.progress;
  }
  EXPECT_EQ(last, total);

  const fs::path zip = sandbox / "docs.zip";
  write_file(zip, packed.archive());
  auto test = testing::run_program({"unzip", "-t", zip.string()});
  EXPECT_EQ(test.status, 0) << test.output;
  auto info = testing::run_program({"zipinfo", zip.string()});
  for (const char* line : {
           "drwxr-xr-x  4.5 unx        0 b- stor 80-Jan-01 00:00 docs/",
           "-rw-r--r--  4.5 unx        0 bl stor 80-Jan-01 00:00 docs/empty.txt",
           "-rw-r--r--  4.5 unx        3 bl stor 80-Jan-01 00:00 docs/abc.txt",
           "-rw-r--r--  4.5 unx   700000 bl defN 80-Jan-01 00:00 docs/text.txt",
           "-rw-r--r--  4.5 unx   465536 bl stor 80-Jan-01 00:00 docs/sub/mixed.bin",
           "drwxr-xr-x  4.5 unx        0 b- stor 80-Jan-01 00:00 docs/empty folder/",
       }) {
    EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;
  }
  EXPECT_EQ(info.output.find("There is a zipfile comment"), std::string::npos);

  // unzip restores the tree byte for byte.
  auto out = sandbox / "out";
  auto unzip = testing::run_program({"unzip", "-q", zip.string(), "-d", out.string()});
  ASSERT_EQ(unzip.status, 0) << unzip.output;
  for (const Source& source : prepared.sources) {
    EXPECT_EQ(testing::read_file(out / fs::relative(source.path, sandbox.path())), testing::read_file(source.path));
  }
}

TEST_F(PackFolderTest, repeatsTheSameChunksAndProgress) {
  const Prepared prepared = prepare(tree);
  const Packed first = pack(prepared);
  const Packed second = pack(prepared);
  ASSERT_EQ(first.chunks.size(), second.chunks.size());
  for (std::size_t i = 0; i < first.chunks.size(); ++i) {
    EXPECT_EQ(first.chunks[i].data, second.chunks[i].data) << i;
    EXPECT_EQ(first.chunks[i].progress, second.chunks[i].progress) << i;
  }
}

TEST_F(PackFolderTest, packsEmptyFoldersWithoutHashes) {
  const fs::path only = sandbox / "only";
  fs::create_directories(only / "a" / "b");
  fs::create_directories(only / "c");
  const Packed packed = pack(prepare(only));
  ASSERT_TRUE(packed.hashes);
  EXPECT_TRUE(packed.hashes->empty());
  ASSERT_EQ(packed.chunks.size(), 1u);
  EXPECT_EQ(packed.chunks[0].progress, 0u);
  write_file(sandbox / "only.zip", packed.archive());
  auto test = testing::run_program({"unzip", "-t", (sandbox / "only.zip").string()});
  EXPECT_EQ(test.status, 0) << test.output;
}

// A file that changes under the packer: the pack blocks on the full channel long before the end
// of a 4 MiB file, so a change made when the first chunk arrives happens mid-read.
TEST_F(PackFolderTest, refusesAFileThatChangesWhileItIsRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"grows", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 1); },
       "The file changed during transfer. Send it again."},
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, 1'000'000); }, "The source file changed during transfer."},
  };
  for (const Case& c : cases) {
    const fs::path folder = sandbox / c.what;
    fs::create_directories(folder);
    write_file(folder / "big.bin", random_bytes(4 << 20));
    const Prepared prepared = prepare(folder);
    const Packed packed = pack(prepared, [&](std::size_t i) {
      if (i == 0) c.change(folder / "big.bin");
      return true;
    });
    ASSERT_FALSE(packed.hashes) << c.what;
    EXPECT_EQ(packed.hashes.error().message, c.message) << c.what;
  }
}

TEST_F(PackFolderTest, refusesAListWithoutASourceForEveryFile) {
  Prepared prepared = prepare(tree);
  prepared.sources.pop_back();
  const Packed packed = pack(prepared);
  ASSERT_FALSE(packed.hashes);
  EXPECT_EQ(packed.hashes.error().message, "Missing source file.");
}

// The receiving side going away stops the pack: before it starts, "Transfer cancelled." with
// nothing sent; while it waits on a full channel, the pending send fails as a broken pipe.
TEST_F(PackFolderTest, stopsWhenTheReceiverIsGone) {
  const Prepared prepared = prepare(tree);
  {
    auto [sender, receiver] = runtime::bounded_channel<FolderChunk>(FOLDER_CHANNEL_CAPACITY);
    receiver.close();
    auto hashes = pack_folder(prepared, std::move(sender));
    ASSERT_FALSE(hashes);
    EXPECT_EQ(hashes.error().message, "Transfer cancelled.");
  }

  write_file(tree / "big.bin", random_bytes(8 << 20));
  const Prepared big = prepare(tree);
  const Packed packed = pack(big, [](std::size_t) { return false; });
  ASSERT_FALSE(packed.hashes);
  // Between reads the pack sees the closed channel itself; blocked on a full one, its send fails.
  const Error& error = packed.hashes.error();
  EXPECT_TRUE(error.message == "Transfer cancelled." || error.code == EPIPE) << error.describe();
  EXPECT_EQ(packed.chunks.size(), 1u);
}

}  // namespace
}  // namespace ostrel::files
