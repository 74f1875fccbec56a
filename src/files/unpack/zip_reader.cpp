/*
 * Reads a ZIP archive by position from a descriptor that the caller keeps open. ZipReader::open
 * turns the end records and the central directory into entries_, and open_entry hands out a
 * ZipEntryReader that streams one entry's stored or deflated bytes and checks their CRC-32 when it
 * meets the end. File access goes through BufferedFile, which remembers one stretch of the file;
 * each entry reader has its own. Header offsets in the directory count from the archive's own
 * start, so leading_ is added to get a position in the file.
 */
#include "files/unpack/zip_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "files/pack/zip_format.hpp"

namespace ostrel::files::zip {
namespace {

using detail::get16;
using detail::get32;
using detail::get64;

constexpr std::uint16_t HOST_MSDOS = 0;
constexpr std::uint16_t HOST_UNIX = 3;

std::unexpected<Error> invalid(std::string message) { return fail(std::move(message), ErrorKind::Invalid); }

}  // namespace

bool ZipEntryInfo::encrypted() const { return (flags & FLAG_ENCRYPTED) != 0; }

// Gives the file type bits of a Unix mode, or 0 when the archive states none. With version_made_by
// 0x0314 the host is 3, and attributes 0x81A40000 give the mode 0x81A4, of which the type bits are
// kept.
std::uint32_t ZipEntryInfo::unix_type() const {
  if (external_attributes == 0) return 0;
  const std::uint16_t host = version_made_by >> 8;
  const std::uint32_t upper = external_attributes >> 16;
  if (host == HOST_MSDOS) {
    return (external_attributes & DOS_DIRECTORY_ATTRIBUTE) != 0 ? UNIX_FOLDER : UNIX_REGULAR;
  }
  // A host that is neither of the two is still taken to have stored a Unix mode when the upper
  // half isn't zero.
  if (host == HOST_UNIX || upper != 0) return upper & UNIX_TYPE_MASK;
  return 0;
}

// ---------------------------------------------------------------------------------------------

Result<std::size_t> BufferedFile::read_some(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // A hit may be partial: with 500 bytes buffered from offset 1,000, a request for 100 bytes at
  // 1,450 gets the last 50. Callers must loop or accept a short read; 0 for a request that isn't
  // empty means the end of the file.
  if (offset >= buffer_offset_ && offset < buffer_offset_ + buffered_) {
    const std::size_t from = static_cast<std::size_t>(offset - buffer_offset_);
    const std::size_t n = std::min(out.size(), buffered_ - from);
    std::memcpy(out.data(), buffer_.data() + from, n);
    return n;
  }
  // A read as large as the buffer goes straight to the caller's memory.
  const bool direct = out.size() >= buffer_.size();
  std::uint8_t* target = direct ? out.data() : buffer_.data();
  const std::size_t want = direct ? out.size() : buffer_.size();
  ssize_t got;
  do {
    got = ::pread(fd_, target, want, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(Error::system(errno, "read"));
  // A direct read leaves the buffer and its offset as they were, so the remembered stretch stays
  // valid.
  if (direct) return static_cast<std::size_t>(got);
  buffer_offset_ = offset;
  buffered_ = static_cast<std::size_t>(got);
  const std::size_t n = std::min(out.size(), buffered_);
  std::memcpy(out.data(), buffer_.data(), n);
  return n;
}

Status BufferedFile::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = read_some(offset, out);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return invalid("The folder archive ends early.");
    offset += *got;
    out = out.subspan(*got);
  }
  return {};
}

Result<std::uint64_t> BufferedFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(Error::system(errno, "stat"));
  return static_cast<std::uint64_t>(st.st_size);
}

// ---------------------------------------------------------------------------------------------

Result<ZipReader> ZipReader::open(int fd) {
  ZipReader reader(fd);
  BufferedFile& file = *reader.file_;
  auto size = file.size();
  if (!size) return std::unexpected(size.error());
  if (*size < END_SIZE) return invalid("The folder archive has no end record.");

  const std::uint64_t end_at = *size - END_SIZE;
  std::uint8_t end[END_SIZE];
  if (auto st = file.read_exact(end_at, end); !st) return std::unexpected(st.error());
  if (get32(end, 0) != END_SIGNATURE || get16(end, 20) != 0) {
    return invalid("The folder archive has no end record.");
  }
  std::uint64_t count = get16(end, 10);
  std::uint64_t directory_size = get32(end, 12);
  std::uint64_t directory_offset = get32(end, 16);
  std::uint64_t directory_end = end_at;

  bool zip64 = false;
  // Room for both zip64 records is required, so that taking their sizes off end_at further down
  // can't wrap below zero.
  if (end_at >= ZIP64_LOCATOR_SIZE + ZIP64_END_SIZE) {
    std::uint8_t locator[ZIP64_LOCATOR_SIZE];
    if (auto st = file.read_exact(end_at - ZIP64_LOCATOR_SIZE, locator); !st) return std::unexpected(st.error());
    if (get32(locator, 0) == ZIP64_LOCATOR_SIGNATURE) {
      std::uint8_t record[ZIP64_END_SIZE];
      if (auto st = file.read_exact(get64(locator, 8), record); !st) return std::unexpected(st.error());
      if (get32(record, 0) != ZIP64_END_SIGNATURE) return invalid("The folder archive's zip64 end record is damaged.");
      count = get64(record, 32);
      directory_size = get64(record, 40);
      directory_offset = get64(record, 48);
      // The zip64 end record follows the central directory directly.
      directory_end = end_at - ZIP64_LOCATOR_SIZE - ZIP64_END_SIZE;
      zip64 = true;
    }
  }
  // With no zip64 record to replace them, placeholder values can't be used as real numbers.
  if (!zip64 && (count == MAX16 || directory_size == MAX32 || directory_offset == MAX32)) {
    return invalid("The folder archive's zip64 end record is missing.");
  }
  // Written as a subtraction because zip64 values are 64 bits wide and offset plus size could
  // overflow. The first test keeps the subtraction from wrapping.
  if (directory_size > directory_end || directory_offset > directory_end - directory_size) {
    return invalid("The folder archive's central directory is misplaced.");
  }
  // The directory is located from its end, and the gap to its stated offset is what precedes the
  // archive. An end of 1,100, a size of 200 and an offset of 800 give a start of 900 and 100
  // leading bytes.
  const std::uint64_t directory_start = directory_end - directory_size;
  reader.leading_ = directory_start - directory_offset;
  reader.directory_offset_ = directory_offset;

  // The checks above limit this allocation to less than the size of the file; unpack_folder has
  // applied its tighter bound before it gets here.
  Bytes directory(static_cast<std::size_t>(directory_size));
  if (auto st = file.read_exact(directory_start, directory); !st) return std::unexpected(st.error());
  const ByteView cd(directory);
  std::size_t at = 0;
  // The directory's bytes drive the walk, not count. Headers must fill it exactly, since a
  // left-over tail fails the length or the signature test.
  while (at < cd.size()) {
    if (cd.size() - at < CENTRAL_HEADER_SIZE || get32(cd, at) != CENTRAL_HEADER_SIGNATURE) {
      return invalid("The folder archive's central directory is damaged.");
    }
    ZipEntryInfo info;
    info.version_made_by = get16(cd, at + 4);
    info.flags = get16(cd, at + 8);
    info.method = get16(cd, at + 10);
    info.crc = get32(cd, at + 16);
    info.compressed = get32(cd, at + 20);
    info.uncompressed = get32(cd, at + 24);
    const std::size_t name_length = get16(cd, at + 28);
    const std::size_t extra_length = get16(cd, at + 30);
    const std::size_t comment_length = get16(cd, at + 32);
    info.external_attributes = get32(cd, at + 38);
    info.header_offset = get32(cd, at + 42);
    const std::size_t total = CENTRAL_HEADER_SIZE + name_length + extra_length + comment_length;
    // This must come before the name and the extra field are cut out, as their lengths come from
    // the archive.
    if (cd.size() - at < total) return invalid("The folder archive's central directory is damaged.");
    const ByteView name = cd.subspan(at + CENTRAL_HEADER_SIZE, name_length);
    info.name.assign(as_text(name));

    // Zip64 values stand in the extra field for each classic field that holds 0xFFFFFFFF, in
    // the order uncompressed size, compressed size, local header offset.
    ByteView extra = cd.subspan(at + CENTRAL_HEADER_SIZE + name_length, extra_length);
    std::uint64_t* wanted[] = {&info.uncompressed, &info.compressed, &info.header_offset};
    std::size_t needed = 0;
    // Eight bytes for each placeholder. If both sizes are placeholders but the offset isn't,
    // needed is 16, and the sizes are read at 4 and 12 of the extra block, behind its id and
    // length.
    for (auto* field : wanted) needed += *field == MAX32 ? 8 : 0;
    if (needed > 0) {
      bool found = false;
      while (extra.size() >= 4) {
        const std::uint16_t id = get16(extra, 0);
        const std::size_t length = get16(extra, 2);
        // A block that claims more than is left ends the search, and the entry is then refused for
        // its missing sizes.
        if (extra.size() - 4 < length) break;
        if (id == ZIP64_EXTRA_ID && length >= needed) {
          std::size_t pos = 4;
          for (auto* field : wanted) {
            if (*field != MAX32) continue;
            *field = get64(extra, pos);
            pos += 8;
          }
          found = true;
          break;
        }
        extra = extra.subspan(4 + length);
      }
      if (!found) return invalid("The folder archive's zip64 sizes are missing.");
    }
    reader.entries_.push_back(std::move(info));
    at += total;
  }
  return reader;
}

// Finds where an entry's data begins. The local header has name and extra lengths of its own,
// which may differ from those in the directory, so it has to be read: a header at 100 with an
// 8-byte name and 20 extra bytes puts the data at 100 + 30 + 8 + 20 = 158. The index must be in
// range, as it isn't checked here.
Result<std::uint64_t> ZipReader::data_start(std::size_t i) {
  const ZipEntryInfo& info = entries_[i];
  const std::uint64_t header_at = leading_ + info.header_offset;
  std::uint8_t header[LOCAL_HEADER_SIZE];
  if (auto st = file_->read_exact(header_at, header); !st) return std::unexpected(st.error());
  if (get32(header, 0) != LOCAL_HEADER_SIGNATURE) return invalid("A folder archive entry's header is damaged.");
  return header_at + LOCAL_HEADER_SIZE + get16(header, 26) + get16(header, 28);
}

// Each region runs from the local header to the end of the compressed data. Gaps between regions
// are allowed, overlaps aren't, and the last region must end before the central directory starts.
Result<bool> ZipReader::regions_are_disjoint() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;
  regions.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto start = data_start(i);
    if (!start) return std::unexpected(start.error());
    if (entries_[i].compressed > UINT64_MAX - *start) return false;
    regions.emplace_back(leading_ + entries_[i].header_offset, *start + entries_[i].compressed);
  }
  // Once sorted by start, neighbours are all that need comparing: after 0 to 150, a region
  // starting at 140 overlaps.
  std::sort(regions.begin(), regions.end());
  std::uint64_t previous_end = leading_;
  for (const auto& [start, end] : regions) {
    if (start < previous_end) return false;
    previous_end = end;
  }
  return previous_end <= leading_ + directory_offset_;
}

Result<ZipEntryReader> ZipReader::open_entry(std::size_t i) {
  const ZipEntryInfo& info = entries_.at(i);
  if (info.encrypted()) return invalid("A folder archive entry is encrypted.");
  if (info.method != METHOD_STORED && info.method != METHOD_DEFLATED) {
    return invalid("A folder archive entry uses an unsupported compression method.");
  }
  auto start = data_start(i);
  if (!start) return std::unexpected(start.error());
  if (info.compressed > UINT64_MAX - *start) return invalid("A folder archive entry's size is damaged.");
  ZipEntryReader reader(fd_, info, *start);
  // The constructor can't return an error, so it leaves inflater_ null when zlib fails to start,
  // and the failure is reported here.
  if (reader.method_ == METHOD_DEFLATED && !reader.inflater_) {
    return fail("Couldn't start decompressing a folder archive entry.");
  }
  return reader;
}

// ---------------------------------------------------------------------------------------------

struct ZipEntryReader::Inflater {
  z_stream stream{};
  bool ok = false;
  bool stream_end = false;
  Bytes input = Bytes(READ_BUFFER);

  // Negative window bits select raw deflate data with a 32 KB window, as ZIP entries carry no zlib
  // header or checksum.
  Inflater() { ok = ::inflateInit2(&stream, -15) == Z_OK; }
  ~Inflater() {
    if (ok) ::inflateEnd(&stream);
  }
  // zlib's internal state points back at its z_stream, so the struct must stay at one address.
  // Holding it through a unique_ptr lets the entry reader move without moving the stream.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

ZipEntryReader::ZipEntryReader(int fd, const ZipEntryInfo& info, std::uint64_t data_start)
    : file_(std::make_unique<BufferedFile>(fd)),
      method_(info.method),
      expected_crc_(info.crc),
      position_(data_start),
      end_(data_start + info.compressed) {
  if (method_ == METHOD_DEFLATED) {
    inflater_ = std::make_unique<Inflater>();
    if (!inflater_->ok) inflater_.reset();
  }
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Inflater type.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Status ZipEntryReader::end_of_data() {
  if (ended_) return {};
  // Set before the comparison, so a mismatch is reported once and later reads give 0. A caller
  // must stop at the first error.
  ended_ = true;
  if (crc_ != expected_crc_) return invalid("A folder archive entry failed its CRC-32 check.");
  return {};
}

// The CRC-32 is built over the unpacked bytes and compared only by the read that finds nothing
// more. A caller that stops after the expected size must therefore read once again with room for
// at least one byte; an empty span returns early and checks nothing.
Result<std::size_t> ZipEntryReader::read(std::span<std::uint8_t> out) {
  if (ended_ || out.empty()) return 0;
  auto got = method_ == METHOD_STORED ? read_stored(out) : read_deflated(out);
  if (!got) return got;
  if (*got == 0) {
    if (auto st = end_of_data(); !st) return std::unexpected(st.error());
    return 0;
  }
  crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, out.data(), *got));
  return got;
}

Result<std::size_t> ZipEntryReader::read_stored(std::span<std::uint8_t> out) {
  const std::uint64_t left = end_ - position_;
  if (left == 0) return 0;
  // The entry's end limits the read, so it can't run on into the next header.
  out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size())));
  auto got = file_->read_some(position_, out);
  if (!got) return got;
  if (*got == 0) return invalid("The folder archive ends early.");
  position_ += *got;
  return got;
}

Result<std::size_t> ZipEntryReader::read_deflated(std::span<std::uint8_t> out) {
  z_stream& z = inflater_->stream;
  std::size_t produced = 0;
  while (produced < out.size() && !inflater_->stream_end) {
    // With all the input taken in, the inflater may still hold output that found no room in the
    // last read, so it is called once more; only a call that then gives nothing means the data
    // ended early.
    if (z.avail_in == 0 && position_ < end_) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - position_, READ_BUFFER));
      auto got = file_->read_some(position_, std::span(inflater_->input).first(want));
      if (!got) return got;
      if (*got == 0) return invalid("The folder archive ends early.");
      position_ += *got;
      z.next_in = inflater_->input.data();
      z.avail_in = static_cast<uInt>(*got);
    }
    // zlib counts output room in a uInt, so a larger span is served in steps of at most 1 GiB.
    const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(room);
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    const std::size_t made = room - z.avail_out;
    produced += made;
    if (rc == Z_STREAM_END) {
      // Ends the loop for good: the next read produces nothing, and that is what sets off the
      // CRC-32 check.
      inflater_->stream_end = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return invalid("A folder archive entry's compressed data is damaged.");
    } else if (made == 0 && z.avail_in == 0 && position_ == end_) {
      if (produced > 0) break;  // report the shortfall on the next read
      return invalid("A folder archive entry's compressed data ends early.");
    }
  }
  return produced;
}

}  // namespace ostrel::files::zip
