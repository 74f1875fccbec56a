#pragma once
// Small helpers shared by the folder archive tests: byte patterns (support/test_bytes.hpp), an
// in-memory archive sink, files on disk, and running the system's unzip tools
// (support/programs.hpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "files/pack/pack_folder.hpp"
#include "files/pack/zip_writer.hpp"
#include "files/send_list.hpp"
#include "runtime/runtime.hpp"
#include "support/programs.hpp"
#include "support/test_bytes.hpp"

namespace ostrel::testing {

inline void write_file(const std::filesystem::path& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An archive written into memory.
class MemorySink : public files::zip::ByteSink {
 public:
  Status write(ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Bytes bytes;
};

// One runtime for every archive test, never torn down while a test runs: a blocking job may
// still be handing back its result when the awaiting task has already resumed.
inline runtime::Runtime& archive_runtime() {
  static auto* rt = new runtime::Runtime(2, 4);
  return *rt;
}

using files::FolderChunk;
using files::Prepared;

struct Packed {
  Result<std::vector<crypto::Blake3Digest>> hashes = fail("not packed");
  std::vector<FolderChunk> chunks;

  Bytes archive() const {
    Bytes out;
    for (const auto& c : chunks) out.insert(out.end(), c.data.begin(), c.data.end());
    return out;
  }
};

// Runs pack_folder on the blocking pool as the transfer sender does and collects every chunk.
// `on_chunk` sees each chunk's index as it arrives and may return false to drop the receiving end.
inline Packed pack(const Prepared& prepared, std::function<bool(std::size_t)> on_chunk = {}) {
  auto run = [&]() -> runtime::Task<Packed> {
    // GCC 12 mishandles a co_await in the same full-expression as a lambda that captures by move,
    // and structured bindings inside coroutines: keep them apart.
    auto channel = runtime::bounded_channel<FolderChunk>(files::FOLDER_CHANNEL_CAPACITY);
    files::FolderChunkReceiver& receiver = channel.second;
    const auto executor = co_await asio::this_coro::executor;
    auto job = runtime::spawn(executor, runtime::spawn_blocking([&prepared, sender = std::move(channel.first)]() mutable {
                                return files::pack_folder(prepared, std::move(sender));
                              }));
    Packed packed;
    for (;;) {
      auto chunk = co_await receiver.recv();
      if (!chunk) break;
      packed.chunks.push_back(std::move(*chunk));
      if (on_chunk && !on_chunk(packed.chunks.size() - 1)) {
        receiver.close();
        break;
      }
    }
    packed.hashes = co_await job.join();
    co_return packed;
  };
  auto packed = archive_runtime().block_on(run());
  EXPECT_TRUE(packed);
  return std::move(*packed);
}

// The send list of one picked folder.
inline Prepared prepare(const std::filesystem::path& folder) {
  const std::filesystem::path paths[] = {folder};
  auto prepared = files::prepare_send_list(paths);
  EXPECT_TRUE(prepared) << prepared.error().describe();
  return *prepared;
}

}  // namespace ostrel::testing
