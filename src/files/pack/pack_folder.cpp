/*
 * Walks the list entry by entry, pairs file entries with sources through a running index, and
 * passes each file block by block through the hasher and the archive writer. The writer's output
 * lands in `ChunkSink`, whose buffer turns it into channel sends. `progress` is shared state: the
 * pack loop raises it and the sink copies its current value into the chunk it cuts. An error at
 * any step returns at once and leaves the archive incomplete.
 */
#include "files/pack/pack_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>

#include "files/blocks/codec.hpp"
#include "files/pack/zip_format.hpp"
#include "files/send_list.hpp"

namespace ostrel::files {
namespace {

constexpr std::string_view MISSING_SOURCE = "Missing source file.";
constexpr std::string_view SOURCE_CHANGED_WHILE_READING = "The source file changed during transfer.";
constexpr std::string_view FILE_CHANGED = "The file changed during transfer. Send it again.";

std::unexpected<Error> cancelled() { return fail(std::string(TRANSFER_CANCELLED), ErrorKind::Cancelled); }

// Reads exactly out.size() bytes; a file that ends first has changed since it was listed.
Status read_exact(int fd, std::span<std::uint8_t> out) {
  // One read may return fewer bytes than asked, so the span shrinks until nothing is left. An
  // empty span succeeds without a read.
  while (!out.empty()) {
    const ssize_t got = ::read(fd, out.data(), out.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::system(errno, "read").wrapped(std::string(SOURCE_CHANGED_WHILE_READING)));
    }
    if (got == 0) {
      return std::unexpected(Error(std::string(SOURCE_CHANGED_WHILE_READING)).with_cause("the file ended early"));
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace

ChunkSink::ChunkSink(const std::uint64_t& progress, FolderChunkSender& sender) : progress_(progress), sender_(sender) {
  buffer_.reserve(FOLDER_CHUNK_SIZE);
}

Status ChunkSink::write(ByteView data) {
  while (!data.empty()) {
    // A full buffer is sent at once, so there is room here on each pass. With 262,100 bytes
    // buffered, a write of 100 bytes adds 44, sends the chunk and keeps 56.
    const std::size_t n = std::min(data.size(), FOLDER_CHUNK_SIZE - buffer_.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (buffer_.size() == FOLDER_CHUNK_SIZE) {
      if (auto st = flush_chunk(); !st) return st;
    }
  }
  return {};
}

Status ChunkSink::flush_chunk() {
  if (buffer_.empty()) return {};
  // The swap leaves `buffer_` empty but with a whole chunk's capacity reserved, so the next chunk
  // fills without reallocating.
  Bytes full;
  full.reserve(FOLDER_CHUNK_SIZE);
  full.swap(buffer_);
  if (!sender_.blocking_send(FolderChunk{std::move(full), progress_})) {
    return std::unexpected(Error::system(EPIPE, "write"));
  }
  return {};
}

Result<std::vector<crypto::Blake3Digest>> pack_folder(const Prepared& prepared, FolderChunkSender sender) {
  std::uint64_t progress = 0;
  ChunkSink sink(progress, sender);
  zip::ZipWriter writer(sink);
  Bytes buffer(FOLDER_CHUNK_SIZE);
  std::vector<crypto::Blake3Digest> hashes;
  hashes.reserve(prepared.sources.size());
  std::size_t next_source = 0;

  for (const Entry& entry : prepared.manifest.entries) {
    if (sender.is_closed()) return cancelled();
    if (entry.is_folder()) {
      if (auto st = writer.add_folder(entry.path + "/"); !st) return std::unexpected(st.error());
      continue;
    }

    const std::uint64_t size = *entry.bytes;
    // A list with fewer sources than file entries stops here instead of indexing past the end.
    if (next_source == prepared.sources.size()) return fail(std::string(MISSING_SOURCE));
    const Source& source = prepared.sources[next_source++];
    auto file = open_source_file(source.path, size, source.modified);
    if (!file) return std::unexpected(file.error());
    crypto::Blake3Hasher hasher;
    std::uint64_t left = size;
    // The body runs at least once, so an empty file still gets its archive entry and its hash. A
    // file of 300,000 bytes takes two passes, of 262,144 and 37,856 bytes.
    for (;;) {
      if (sender.is_closed()) return cancelled();
      const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(left, FOLDER_CHUNK_SIZE));
      const std::span<std::uint8_t> block(buffer.data(), m);
      if (auto st = read_exact(file->get(), block); !st) return std::unexpected(st.error());
      if (left == size) {
        // The first block decides the method by a level-1 compression of its first 64 KiB.
        const ByteView sample = block.first(std::min<std::size_t>(m, PACK_SAMPLE_SIZE));
        const auto method = compress_block(sample) ? zip::Method::Deflated : zip::Method::Stored;
        if (auto st = writer.start_file(entry.path, method, zip::is_large_entry(method, size)); !st) {
          return std::unexpected(st.error());
        }
      }
      hasher.update(block);
      // Raised before the write, because the write may cut a chunk, whose progress must already
      // count this block.
      progress += m;
      if (auto st = writer.write(block); !st) return std::unexpected(st.error());
      if (m < left) {
        left -= m;
        continue;
      }
      break;
    }
    struct stat st {};
    // Checked after the last read, on the descriptor that was read. Only `size` bytes are ever
    // read, so a file that grew would otherwise go unnoticed. A source with no recorded time is
    // refused as changed.
    if (::fstat(file->get(), &st) != 0) return std::unexpected(Error::system(errno, "stat"));
    if (static_cast<std::uint64_t>(st.st_size) != size || !source.modified ||
        modified_time(st) != *source.modified) {
      return fail(std::string(FILE_CHANGED));
    }
    hashes.push_back(hasher.finalize32());
  }

  if (auto st = writer.finish(); !st) return std::unexpected(st.error());
  // The end records may still sit in the sink's buffer, so the flush has to follow `finish`.
  if (auto st = sink.flush_chunk(); !st) return std::unexpected(st.error());
  return hashes;
}

}  // namespace ostrel::files
