// libFuzzer target: a received folder archive. The input goes into a memory file; the ZIP reader
// opens it, checks the entries' regions and reads every entry to its end, then the unpacker runs
// over the same file against the file list the archive itself names, with the hashes of what the
// reader gave, into a file system in memory. Any error is fine; a crash, a sanitizer report or a
// read past the inflated-bytes cap is not.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/blake3.hpp"
#include "files/unpack/unpack_folder.hpp"
#include "files/unpack/zip_reader.hpp"
#include "memory_fs.hpp"

namespace files = ostrel::files;
using ostrel::Bytes;
using ostrel::ByteView;
using ostrel::Result;
using ostrel::Status;

namespace {

// Inflated bytes read per input, so that a small bomb keeps the fuzzer fast.
constexpr std::uint64_t MAX_INFLATED = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ostrel::base::FileHandle archive(fd);

  auto reader = files::zip::ZipReader::open(fd);
  if (!reader) return 0;
  (void)reader->regions_are_disjoint();

  std::vector<files::Entry> entries;
  std::vector<ostrel::crypto::Blake3Digest> hashes;
  std::uint64_t inflated = 0;
  Bytes buffer(65'536);
  for (std::size_t i = 0; i < reader->size(); ++i) {
    const files::zip::ZipEntryInfo& info = reader->entry(i);
    const bool folder = !info.name.empty() && info.name.back() == '/';
    if (folder) {
      entries.push_back({info.name.substr(0, info.name.size() - 1), std::nullopt});
    } else {
      entries.push_back({info.name, info.uncompressed});
    }
    ostrel::crypto::Blake3Hasher hasher;
    auto entry = reader->open_entry(i);
    while (entry) {
      if (inflated >= MAX_INFLATED) return 0;
      auto got = entry->read(buffer);
      if (!got || *got == 0) break;
      if (*got > buffer.size()) std::abort();
      inflated += *got;
      hasher.update(ByteView(buffer).first(*got));
    }
    if (!folder) hashes.push_back(hasher.finalize32());
  }

  // The unpacker reads each file to the size its entry claims: run it only when that stays
  // under the cap too.
  std::uint64_t claimed = 0;
  for (const files::Entry& entry : entries) {
    if (entry.bytes.value_or(0) > MAX_INFLATED - claimed) return 0;
    claimed += entry.bytes.value_or(0);
  }
  ostrel::fuzzing::MemoryFs fs;
  ostrel::runtime::CancellationToken token;
  (void)files::unpack_folder(ostrel::base::FileHandle(::dup(fd)), hashes, "/nonexistent", entries, token, fs);
  return 0;
}
