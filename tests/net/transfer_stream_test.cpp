#include "net/reliable/data_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "base/fs.hpp"
#include "crypto/blake3.hpp"
#include "files/blocks/codec.hpp"
#include "files/send_list.hpp"
#include "model/core.hpp"
#include "model/transfer_job.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::net::reliable {
namespace {

// Collects everything written; runs `hook` once, before the first write.
class CollectSink final : public DataSink {
 public:
  runtime::Task<Status> write_all(ByteView data) override {
    if (hook) std::exchange(hook, nullptr)();
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return Status{};
  }
  Bytes bytes;
  std::function<void()> hook;
};

struct StreamFixture {
  testing::Sandbox dir;
  runtime::Runtime rt = runtime::Runtime::single_threaded();
  std::shared_ptr<model::Core> core = std::make_shared<model::Core>(
      dir.path(), crypto::generate_key_pair(), std::nullopt, [](model::CoreEvent) {}, model::CoreState{}, nullptr,
      nullptr);

  std::filesystem::path file(const std::string& name, std::size_t size) {
    auto path = dir.path() / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 % 251));
    return path;
  }
  // Bytes that do not compress, so that compressed blocks of them travel plain.
  std::filesystem::path noise_file(const std::string& name, std::size_t size) {
    auto path = dir.path() / name;
    std::ofstream out(path, std::ios::binary);
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < size; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out.put(static_cast<char>(x >> 24));
    }
    return path;
  }
  files::Prepared prepare(std::vector<std::filesystem::path> paths) { return *files::prepare_send_list(paths); }

  Result<Bytes> send(const files::Prepared& prepared, bool compressed, std::uint64_t resume,
                     std::function<void()> hook = nullptr) {
    CollectSink sink;
    sink.hook = std::move(hook);
    model::TransferJob job(*core, "job");
    files::ProgressReporter reporter(job, runtime::real_clock());
    Status sent = rt.block_on(send_data_stream(sink, prepared, compressed, resume, reporter));
    if (!sent) return std::unexpected(sent.error());
    return sink.bytes;
  }
};

TEST(DataStream, PerEntryLayout) {
  StreamFixture fx;
  // Plain, the big file is read as its first block, a whole piece and a short piece.
  constexpr std::size_t big_size = files::BLOCK_SIZE + files::PLAIN_PIECE + 1;
  auto prepared = fx.prepare({fx.file("empty", 0), fx.file("tiny", 3), fx.file("big", big_size)});
  auto plain = fx.send(prepared, false, 0);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 32u + 3 + 32 + big_size + 32) << "blocks then one hash per file";
  const Bytes big(plain->begin() + 67, plain->begin() + 67 + big_size);
  EXPECT_EQ(big, base::read_file_capped(fx.dir.path() / "big", big_size).value_or(Bytes{}));
  const auto digest = crypto::blake3_hash(big);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), plain->end() - 32));

  auto packed = fx.send(prepared, true, 0);
  ASSERT_TRUE(packed.has_value());
  // The empty file has no length prefix; the tiny one goes plain under L = 3.
  const Bytes tiny_head(packed->begin() + 32, packed->begin() + 36);
  EXPECT_EQ(tiny_head, (Bytes{0, 0, 0, 3}));
}

TEST(DataStream, ResumeSkipsExactlyThePrefix) {
  StreamFixture fx;
  auto prepared = fx.prepare({fx.file("a", 1000), fx.file("b", 10)});
  auto whole = fx.send(prepared, true, 0);
  ASSERT_TRUE(whole.has_value());
  const std::uint64_t n = whole->size();
  // Inside a length prefix, inside a hash, the whole stream.
  for (std::uint64_t resume : {std::uint64_t{2}, n - 40, n - 5, n}) {
    auto rest = fx.send(prepared, true, resume);
    ASSERT_TRUE(rest.has_value()) << resume;
    EXPECT_EQ(*rest, Bytes(whole->begin() + static_cast<std::ptrdiff_t>(resume), whole->end())) << resume;
  }
  auto beyond = fx.send(prepared, true, n + 1);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message, "Invalid resume position.");
}

// Blocks that travel plain: each behind its length, and a resume inside a length or a block gives
// the rest of the same stream.
TEST(DataStream, PlainBlocksOfACompressedStream) {
  StreamFixture fx;
  constexpr std::size_t size = files::BLOCK_SIZE + 100;
  auto path = fx.noise_file("noise", size);
  auto prepared = fx.prepare({path});
  auto whole = fx.send(prepared, true, 0);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 4 + files::BLOCK_SIZE + 4 + 100 + 32);
  const Bytes file = base::read_file_capped(path, size).value_or(Bytes{});
  EXPECT_EQ(Bytes(whole->begin(), whole->begin() + 4), (Bytes{0, 4, 0, 0}));
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + files::BLOCK_SIZE, whole->begin() + 4));
  const auto second = whole->begin() + 4 + files::BLOCK_SIZE;
  EXPECT_EQ(Bytes(second, second + 4), (Bytes{0, 0, 0, 100}));
  EXPECT_TRUE(std::equal(file.begin() + files::BLOCK_SIZE, file.end(), second + 4));
  for (std::uint64_t resume : {std::uint64_t{2}, std::uint64_t{1000}, std::uint64_t{4 + files::BLOCK_SIZE + 1}}) {
    auto rest = fx.send(prepared, true, resume);
    ASSERT_TRUE(rest.has_value()) << resume;
    EXPECT_EQ(*rest, Bytes(whole->begin() + static_cast<std::ptrdiff_t>(resume), whole->end())) << resume;
  }
}

TEST(DataStream, ChangedSourceFails) {
  StreamFixture fx;
  // One block large enough to go to the sink at once rather than gathered with later writes, so
  // the hook runs between the block's write and the check at the file's end.
  auto path = fx.file("a", 100'000);
  auto prepared = fx.prepare({path});
  auto appended = fx.send(prepared, false, 0, [&] { std::ofstream(path, std::ios::app) << "more"; });
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message, "The file changed during transfer. Send it again.");
  // Compressed, a block a little short of the gathered size goes at once with its length.
  auto near_gather = fx.noise_file("b", 65'534);
  auto compressed =
      fx.send(fx.prepare({near_gather}), true, 0, [&] { std::ofstream(near_gather, std::ios::app) << "more"; });
  ASSERT_FALSE(compressed.has_value());
  EXPECT_EQ(compressed.error().message, "The file changed during transfer. Send it again.");
}

TEST(DataStream, FoldersOnlyWithoutCompressionIsEmpty) {
  StreamFixture fx;
  std::filesystem::create_directories(fx.dir.path() / "empty-folder" / "inner");
  auto prepared = fx.prepare({fx.dir.path() / "empty-folder"});
  auto bytes = fx.send(prepared, false, 0);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->empty());
  EXPECT_TRUE(archive_mode(prepared.manifest, true));
  auto archive = fx.send(prepared, true, 0);
  ASSERT_TRUE(archive.has_value());
  ASSERT_GE(archive->size(), 4u + 32);
  // Chunks, the end marker, the archive hash and no file hashes.
  const Bytes marker(archive->end() - 36, archive->end() - 32);
  EXPECT_EQ(marker, (Bytes{0, 0, 0, 0}));
}

// The packer waits on the sending task whenever its channel is full, and that task waits on the
// hashing of what it sent, which runs on the pool: with the packer on the pool's only thread, a
// folder of more chunks than the two queues hold stopped for good.
TEST(DataStream, AFolderIsSentWhenThePoolHasOneThread) {
  StreamFixture fx;
  runtime::Runtime one_pool_thread(1, 1);
  const auto folder = fx.dir.path() / "folder";
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "noise.bin", std::ios::binary);
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < (40u << 20) / 8; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out.write(reinterpret_cast<const char*>(&x), 8);
    }
  }
  auto prepared = fx.prepare({folder});
  CollectSink sink;
  model::TransferJob job(*fx.core, "job");
  files::ProgressReporter reporter(job, runtime::real_clock());
  Status sent = one_pool_thread.block_on(runtime::timeout(
      runtime::real_clock(), std::chrono::seconds(30), send_data_stream(sink, prepared, true, 0, reporter)));
  ASSERT_TRUE(sent) << sent.error().describe();
  EXPECT_GT(sink.bytes.size(), 40u << 20);
}

}  // namespace
}  // namespace ostrel::net::reliable
