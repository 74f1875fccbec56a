// libFuzzer target: a transfer's data stream as the receiver reads it. The input's first byte
// picks the compressed flag and one of a few file lists (receive_cases.hpp); the rest is the
// stream, which receive_files reads into a file system in memory. Any error with a message is
// fine; a crash, a sanitizer report, a hang or an exception is not, nor a receive that succeeds
// with files other than the stream's: each saved file must have its entry's size and hash to the
// hash the stream gave for it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "crypto/blake3.hpp"
#include "files/blocks/codec.hpp"
#include "files/receive.hpp"
#include "files/stream_fixtures.hpp"
#include "memory_fs.hpp"
#include "receive_cases.hpp"

namespace files = ostrel::files;
using ostrel::ByteView;
using ostrel::Status;
using ostrel::crypto::Blake3Digest;

namespace {

class NoJob final : public files::ReceiveJob {
 public:
  void store_progress(std::uint64_t) override {}
  void set_saving() override {}
};

// Takes the stream apart as a sender lays it out.
class Cursor {
 public:
  explicit Cursor(ByteView bytes) : rest_(bytes) {}
  std::optional<ByteView> take(std::uint64_t n) {
    if (n > rest_.size()) return std::nullopt;
    ByteView out = rest_.first(static_cast<std::size_t>(n));
    rest_ = rest_.subspan(static_cast<std::size_t>(n));
    return out;
  }
  std::optional<std::uint64_t> number(std::size_t bytes) {
    auto got = take(bytes);
    if (!got) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint8_t b : *got) value = value << 8 | b;
    return value;
  }
  std::optional<Blake3Digest> hash() {
    auto got = take(Blake3Digest().size());
    if (!got) return std::nullopt;
    Blake3Digest out{};
    std::copy(got->begin(), got->end(), out.begin());
    return out;
  }

 private:
  ByteView rest_;
};

// The file hashes the stream carries, in list order; nothing when it ends before them. Block
// lengths are taken as they come: the receive has checked them.
std::optional<std::vector<Blake3Digest>> file_hashes(ByteView stream, const files::Manifest& manifest,
                                                     bool compressed, bool folder_mode) {
  Cursor cursor(stream);
  std::vector<Blake3Digest> hashes;
  if (folder_mode) {
    for (;;) {
      auto length = cursor.number(4);
      if (!length) return std::nullopt;
      if (*length == 0) break;
      if (!cursor.take(8 + *length)) return std::nullopt;
    }
    if (!cursor.hash()) return std::nullopt;  // the archive's
  }
  for (const files::Entry& entry : manifest.entries) {
    if (!entry.is_file()) continue;
    for (std::uint64_t left = folder_mode ? 0 : *entry.bytes; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, files::BLOCK_SIZE);
      std::optional<std::uint64_t> length = n;
      if (compressed) length = cursor.number(4);
      if (!length || !cursor.take(*length)) return std::nullopt;
      left -= n;
    }
    auto hash = cursor.hash();
    if (!hash) return std::nullopt;
    hashes.push_back(*hash);
  }
  return hashes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Never torn down: a job of a failed receive may still be finishing when the next input starts.
  static auto* rt = new ostrel::runtime::Runtime(1, 4);
  static auto* fs = new ostrel::fuzzing::MemoryFs;
  static std::uint64_t inputs = 0;

  const files::Manifest& manifest = ostrel::fuzzing::receive_list_of(data[0]);
  const bool compressed = ostrel::fuzzing::receive_compressed(data[0]);
  const ByteView stream(data + 1, size - 1);
  fs->clear();
  ostrel::testing::MemorySource source(stream);
  NoJob job;
  files::ProgressReporter progress(job, ostrel::runtime::real_clock());
  // A download folder of each input's own, so that a late write of an earlier one is never
  // taken for this one's.
  const std::filesystem::path downloads = "/fuzz/" + std::to_string(++inputs);
  auto received = rt->block_on(files::receive_files(source, manifest, downloads, compressed, job, progress, *fs));
  if (!received) {
    const std::string& message = received.error().message;
    if (message.empty() || message == ostrel::runtime::TASK_FAILED || message == ostrel::runtime::BACKGROUND_TASK_FAILED) {
      std::abort();
    }
    return 0;
  }

  auto hashes = file_hashes(stream, manifest, compressed, ostrel::fuzzing::folder_mode(manifest, compressed));
  if (!hashes) std::abort();
  const std::vector<ostrel::fuzzing::MemoryFs::File> saved = fs->files();
  if (saved.size() != hashes->size()) std::abort();
  std::size_t next = 0;
  for (const files::Entry& entry : manifest.entries) {
    if (!entry.is_file()) continue;
    const auto& file = saved[next];
    if (!file.path.string().starts_with(downloads.string() + "/") || !file.path.string().ends_with("/" + entry.path) ||
        file.data.size() != *entry.bytes || ostrel::crypto::blake3_hash(file.data) != (*hashes)[next]) {
      std::abort();
    }
    ++next;
  }
  return 0;
}
