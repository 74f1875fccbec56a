#pragma once
// Packing a folder-mode transfer into one ZIP archive, streamed as chunks over a channel.
//
// `pack_folder` reads every file of a `Prepared` list once, in list order, hashes it, stores or
// DEFLATEs it by a sample of its first 64 KiB, and writes the archive front to back into a
// `ChunkSink`, which cuts it into chunks of exactly 262,144 bytes (the last one shorter) and sends
// each, with the number of file bytes read so far, over a bounded channel of capacity 4. The same
// sources always give the same chunks and progress values, so an interrupted transfer can be
// resumed by packing again and skipping what the receiver holds.
//
// It blocks its thread on disk reads and on a full channel, for as long as the receiving side
// takes, so it is run on a thread of its own rather than on the blocking pool. The async side
// stops it by dropping the channel's receiving end: the pack notices before the next
// entry or the next read of at most 262,144 bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/blake3.hpp"
#include "files/manifest.hpp"
#include "files/pack/zip_writer.hpp"
#include "runtime/channel.hpp"

namespace ostrel::files {

inline constexpr std::size_t FOLDER_CHUNK_SIZE = 262'144;
inline constexpr std::size_t FOLDER_CHANNEL_CAPACITY = 4;
// The part of a file compressed once to choose between storing and DEFLATE.
inline constexpr std::size_t PACK_SAMPLE_SIZE = 65'536;

inline constexpr std::string_view TRANSFER_CANCELLED = "Transfer cancelled.";

// One piece of the archive on its way to the transfer stream.
struct FolderChunk {
  Bytes data;                 // 1 to 262,144 bytes
  std::uint64_t progress = 0;  // file bytes read from the sources when the chunk was cut
};

using FolderChunkSender = runtime::BoundedSender<FolderChunk>;
using FolderChunkReceiver = runtime::BoundedReceiver<FolderChunk>;

// The byte sink under the archive writer. Buffers up to 262,144 bytes and sends each full buffer
// as a chunk, waiting while the channel holds 4. Borrows the progress counter and the sender,
// which must outlive it. A send whose receiver is gone fails as a broken pipe (EPIPE).
class ChunkSink : public zip::ByteSink {
 public:
  ChunkSink(const std::uint64_t& progress, FolderChunkSender& sender);

  Status write(ByteView data) override;
  // Sends what the buffer holds, if anything, as one chunk.
  Status flush_chunk();

 private:
  Bytes buffer_;
  const std::uint64_t& progress_;
  FolderChunkSender& sender_;
};

// Packs the archive of `prepared` into `sender`, which is closed when this returns, and gives
// the BLAKE3 hash of each file entry's content in list order, or a user message.
Result<std::vector<crypto::Blake3Digest>> pack_folder(const Prepared& prepared, FolderChunkSender sender);

}  // namespace ostrel::files
