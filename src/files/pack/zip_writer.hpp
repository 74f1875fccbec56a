#pragma once
// A streaming ZIP writer for a sink that cannot seek.
//
// `ZipWriter` writes one archive front to back into a `ByteSink`: every file entry announces a
// data descriptor in its local header and is followed by its CRC-32 and sizes; an entry marked
// large carries zip64 sizes; the central directory and the end records (zip64 ones when an offset
// or size does not fit the classic fields) follow the last entry. Nothing depends on the clock or
// on randomness: every entry is dated 1980-01-01 00:00:00 and DEFLATE runs at level 1, so the same
// calls give the same bytes on every run.
//
// The writer does not own the sink, which must outlive it. One thread at a time. After any
// failure the writer refuses every further call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "files/pack/zip_format.hpp"

namespace ostrel::files::zip {

// Where the archive bytes go. A failed write ends the archive.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(ByteView data) = 0;
};

class ZipWriter {
 public:
  explicit ZipWriter(ByteSink& sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry: `name` ends with "/", no data, stored, mode 040755.
  Status add_folder(std::string_view name);
  // Starts a file entry whose data follows through `write`. A `large` entry carries zip64 sizes;
  // an entry not marked large whose sizes turn out not to fit 32 bits fails when it ends.
  Status start_file(std::string_view name, Method method, bool large);
  // Data of the file entry begun last.
  Status write(ByteView data);
  // Ends the last entry and writes the central directory and the end records.
  Status finish();

  // Archive bytes handed to the sink so far.
  std::uint64_t offset() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    Method method = Method::Stored;
    bool folder = false;
    bool large = false;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t header_offset = 0;
  };
  class Deflater;

  Status emit(ByteView data);
  Status write_local_header(const Entry& entry);
  Status end_file();
  Status write_central_directory();
  Status refused(std::string message);

  ByteSink& sink_;
  std::unique_ptr<Deflater> deflater_;
  std::vector<Entry> entries_;
  bool in_file_ = false;
  bool failed_ = false;
  bool finished_ = false;
  std::uint64_t offset_ = 0;
};

}  // namespace ostrel::files::zip
