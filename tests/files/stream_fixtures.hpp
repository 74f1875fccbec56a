#pragma once
// A transfer's data stream as a sender lays it out, built in memory, and a ByteSource that reads
// such bytes back: shared by the receive tests and the fuzz targets (so no test framework here).

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/blake3.hpp"
#include "files/blocks/codec.hpp"
#include "files/byte_source.hpp"
#include "files/pack/pack_folder.hpp"
#include "runtime/channel.hpp"

namespace ostrel::testing {

inline void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
inline void append_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void append_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// One file of a per-entry stream: its blocks (with compression, each with its length and
// compressed where that makes it shorter), then its hash.
inline void append_file(Bytes& out, ByteView data, bool compressed) {
  for (std::size_t at = 0; at < data.size(); at += files::BLOCK_SIZE) {
    const ByteView block = data.subspan(at, std::min(files::BLOCK_SIZE, data.size() - at));
    if (!compressed) {
      append(out, block);
      continue;
    }
    auto body = files::compress_block(block);
    append_u32(out, static_cast<std::uint32_t>(body ? body->size() : block.size()));
    append(out, body ? ByteView(*body) : block);
  }
  append(out, crypto::blake3_hash(data));
}

// The folder-mode stream of `prepared`: the packer's chunks with their progress, the end, the
// archive's hash and the file hashes; the packer's failure.
inline Result<Bytes> folder_stream(const files::Prepared& prepared) {
  auto [sender, receiver] = runtime::bounded_channel<files::FolderChunk>(1'000);
  auto hashes = files::pack_folder(prepared, std::move(sender));
  if (!hashes) return std::unexpected(hashes.error());
  Bytes out;
  crypto::Blake3Hasher archive;
  while (auto chunk = receiver.try_recv()) {
    append_u32(out, static_cast<std::uint32_t>(chunk->data.size()));
    append_u64(out, chunk->progress);
    append(out, chunk->data);
    archive.update(chunk->data);
  }
  append_u32(out, 0);
  append(out, archive.finalize32());
  for (const auto& hash : *hashes) append(out, hash);
  return out;
}

// Fixed bytes, which must outlive it; reading past their end fails as a closed stream does.
class MemorySource final : public files::ByteSource {
 public:
  explicit MemorySource(ByteView bytes) : rest_(bytes) {}
  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) override {
    if (rest_.size() < into.size()) {
      rest_ = {};
      co_return fail("unexpected end of stream", ErrorKind::Closed);
    }
    std::copy_n(rest_.begin(), into.size(), into.begin());
    rest_ = rest_.subspan(into.size());
    co_return Status{};
  }

 private:
  ByteView rest_;
};

}  // namespace ostrel::testing
