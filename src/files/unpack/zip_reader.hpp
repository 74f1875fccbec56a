#pragma once
// A ZIP reader over a seekable file, for checking a received folder archive.
//
// `ZipReader::open` reads the end records and the central directory through an 8 KiB buffer and
// keeps one `ZipEntryInfo` per directory entry. It reports what the unpacker compares against the
// offered file list: the entry count, how many bytes precede the archive in the file, whether the
// entries' regions are disjoint, and each entry's name, method, flags, sizes and attributes.
// `open_entry` gives the i-th entry's data, inflated for DEFLATE; the CRC-32 is checked on the
// read that reaches the end of the data.
//
// The reader borrows the file descriptor, which must stay open while the reader and every entry
// reader from it live. It never seeks (it reads at offsets), so several readers may share it one
// after the other. One thread at a time. Every failure is a value with the reader's own text.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::files::zip {

inline constexpr std::size_t READ_BUFFER = 8 * 1024;

// Unix file types in the upper half of the external attributes.
inline constexpr std::uint32_t UNIX_TYPE_MASK = 0xF000;
inline constexpr std::uint32_t UNIX_FOLDER = 0x4000;
inline constexpr std::uint32_t UNIX_REGULAR = 0x8000;
inline constexpr std::uint32_t UNIX_SYMLINK = 0xA000;

struct ZipEntryInfo {
  std::string name;
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t header_offset = 0;  // from the start of the archive
  std::uint32_t external_attributes = 0;

  bool encrypted() const;
  // The Unix file type (0, or a value under UNIX_TYPE_MASK) from the external attributes as the
  // host system in version-made-by records them.
  std::uint32_t unix_type() const;
  bool is_symlink() const { return (unix_type() & UNIX_SYMLINK) == UNIX_SYMLINK; }
};

// A plain read of `out.size()` bytes at `offset`, through an 8 KiB buffer.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd), buffer_(READ_BUFFER) {}

  // Up to out.size() bytes at `offset`; 0 at the end of the file.
  Result<std::size_t> read_some(std::uint64_t offset, std::span<std::uint8_t> out);
  // Exactly out.size() bytes; the end of the file before that is an error.
  Status read_exact(std::uint64_t offset, std::span<std::uint8_t> out);
  Result<std::uint64_t> size() const;

 private:
  int fd_;
  Bytes buffer_;
  std::uint64_t buffer_offset_ = 0;
  std::size_t buffered_ = 0;
};

class ZipEntryReader;

class ZipReader {
 public:
  static Result<ZipReader> open(int fd);

  std::size_t size() const { return entries_.size(); }
  const ZipEntryInfo& entry(std::size_t i) const { return entries_[i]; }
  // Bytes in front of the archive: where the central directory really starts minus where the
  // end record says it starts. 0 for an archive that begins at the start of the file.
  std::uint64_t leading_bytes() const { return leading_; }
  std::uint64_t directory_offset() const { return directory_offset_; }

  // Reads every local header and tells whether the entries' regions (local header to the end of
  // the data) are disjoint and all end before the central directory. A local header that can't be
  // read is an error.
  Result<bool> regions_are_disjoint();

  // The i-th entry's data. Stored and DEFLATE only; anything else is an error.
  Result<ZipEntryReader> open_entry(std::size_t i);

 private:
  explicit ZipReader(int fd) : file_(std::make_unique<BufferedFile>(fd)), fd_(fd) {}
  Result<std::uint64_t> data_start(std::size_t i);

  std::unique_ptr<BufferedFile> file_;
  int fd_;
  std::vector<ZipEntryInfo> entries_;
  std::uint64_t leading_ = 0;
  std::uint64_t directory_offset_ = 0;
};

// The data of one entry. Move-only; borrows the reader's file.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Up to out.size() bytes of the (inflated) data; 0 once the data has ended, after its CRC-32
  // matched. A mismatch, damaged DEFLATE data, or data cut short is an error.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class ZipReader;
  struct Inflater;
  ZipEntryReader(int fd, const ZipEntryInfo& info, std::uint64_t data_start);
  Result<std::size_t> read_stored(std::span<std::uint8_t> out);
  Result<std::size_t> read_deflated(std::span<std::uint8_t> out);
  Status end_of_data();

  std::unique_ptr<BufferedFile> file_;
  std::unique_ptr<Inflater> inflater_;
  std::uint16_t method_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t position_ = 0;  // next compressed byte in the file
  std::uint64_t end_ = 0;       // end of the compressed data in the file
  bool ended_ = false;
};

}  // namespace ostrel::files::zip
