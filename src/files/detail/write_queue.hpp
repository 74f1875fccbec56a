#pragma once
// Internal to the receive: the write queue, which hashes and writes what arrived on the blocking
// pool while the receive reads on, and the small files it saves in steps.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "crypto/blake3.hpp"
#include "crypto/blake3_pieces.hpp"
#include "files/blocks/codec.hpp"
#include "files/detail/disk.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::files::detail {

inline constexpr std::string_view NO_FILE = "Can't create a received file.";
inline constexpr std::string_view FILE_NOT_VERIFIED = "The file didn't pass verification. Send it again.";

// A file of at most one block, saved by the write queue's job in three steps queued as the
// stream brings them: created before its bytes are read, written once they are, and closed,
// checked and marked once its hash is. One job then does the disk work of many small files in
// turn while the next ones are read, and a disk failure still comes before a later failure of
// the stream, as when each file waits for its own disk work.
struct SmallFile {
  std::filesystem::path target;
  Bytes data;                 // the plain bytes (inflated into when `body` is set)
  std::optional<Bytes> body;  // the compressed body, when the block came compressed
  crypto::Blake3Digest expected{};
  base::FileHandle file;  // open from the first step to the last
  std::uint64_t turn = 0;  // the file's place among the receive's small files, given by the queue
};
using SharedSmallFile = std::shared_ptr<SmallFile>;
enum class SmallStep { Create, Write, Finish };

using SharedFile = std::shared_ptr<base::FileHandle>;
using SharedHasher = std::shared_ptr<crypto::Blake3Hasher>;
using SharedBlocksHash = std::shared_ptr<crypto::Blake3OfBlocks>;

class WriteQueue;

// The receive's side of a WriteQueue: hands over each filled block and gets the next buffer.
class BackgroundWriter {
 public:
  BackgroundWriter(runtime::Executor executor, DiskPtr disk, std::size_t buffer_size = BLOCK_SIZE);
  ~BackgroundWriter();
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Where the next blocks go, and the hasher that sees them, in order; its digest is complete
  // once flush() has returned.
  void set_file(SharedFile file, SharedHasher hasher = {}) {
    file_ = std::move(file);
    hasher_ = std::move(hasher);
    blocks_hash_.reset();
  }
  // The same with the hash of a file whose blocks each start a hash piece (a file saved from its
  // first byte in blocks of the writer's size): several are hashed at once, each on a pool job of
  // its own. One lane hashing every block in turn held a file to about 2.3 GB/s.
  void set_file(SharedFile file, SharedBlocksHash hash) {
    file_ = std::move(file);
    hasher_.reset();
    blocks_hash_ = std::move(hash);
    offset_ = 0;
  }

  // A buffer of the writer's size to fill, once one is free; an earlier write's failure.
  Task<Result<Bytes>> buffer();
  // Queues the first `n` bytes of `block`; an earlier write's failure.
  Status push(Bytes block, std::size_t n);
  // The steps of a small file (see SmallFile); each fails with an earlier write's or step's
  // failure. create() waits while too many small files are under way.
  Task<Status> create(SharedSmallFile file);
  Status step(SharedSmallFile file, SmallStep step);
  // Waits until every queued block is written and every queued file saved; the failure of any.
  Task<Status> flush();

 private:
  std::shared_ptr<WriteQueue> queue_;
  SharedFile file_;
  SharedHasher hasher_;
  SharedBlocksHash blocks_hash_;
  std::uint64_t offset_ = 0;  // where in the file the next block goes
};

}  // namespace ostrel::files::detail
