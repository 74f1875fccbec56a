/*
 * Turns a sequence of calls into archive bytes: `add_folder` and `start_file` first close the file
 * entry still open, then write a local header and remember the entry. `write` adds to that entry's
 * CRC and sizes while its data goes out, stored or through `Deflater`, and `finish` replays the
 * remembered entries as the central directory. Output reaches the sink through `emit`, which keeps
 * `offset_` equal to the bytes delivered; header and directory offsets are taken from it.
 * `failed_` and `finished_` are sticky and block further entries.
 */
#include "files/pack/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace ostrel::files::zip {
namespace {

using detail::put16;
using detail::put32;
using detail::put64;

constexpr std::size_t DEFLATE_OUTPUT = 64 * 1024;

std::uint32_t crc32_update(std::uint32_t crc, ByteView data) {
  // `crc32_z` takes a `size_t` length, so a span over 4 GiB needs no slicing here, unlike the
  // input to deflate.
  return static_cast<std::uint32_t>(::crc32_z(crc, data.data(), data.size()));
}

void put_name(Bytes& out, std::string_view name) {
  auto bytes = as_bytes(name);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// Raw DEFLATE at level 1 with a 32 KiB window, one stream per file entry.
class ZipWriter::Deflater {
 public:
  Deflater() {
    // Negative window bits select raw DEFLATE, without the zlib header and trailer that a ZIP
    // entry must not contain. A constructor can't return a failure, so `ok_` keeps it for
    // `start_file`.
    ok_ = ::deflateInit2(&stream_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) ::deflateEnd(&stream_);
  }
  // A copy would share zlib's internal state, and both destructors would free it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  // Starts a new stream while keeping zlib's allocations and settings, so one `Deflater` serves
  // all deflated entries in turn.
  bool reset() { return ::deflateReset(&stream_) == Z_OK; }

  // Compresses `data` (or, with `finish`, ends the stream) and hands each piece of output to
  // `out`. Returns the number of compressed bytes produced.
  template <class Out>
  Result<std::uint64_t> run(ByteView data, bool finish, Out&& out) {
    // zlib only reads the input, so the cast is harmless. It advances `next_in` itself, which is
    // why the pointer is set once and not for each slice.
    stream_.next_in = const_cast<Bytef*>(data.data());
    std::uint64_t produced = 0;
    std::size_t left = data.size();
    for (;;) {
      // zlib counts input in 32-bit units; feed huge spans in slices.
      uInt slice = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
      stream_.avail_in = slice;
      left -= slice;
      // Only the last slice may finish the stream; Z_FINISH on an earlier one would end it with
      // input still to come.
      const int flush = finish && left == 0 ? Z_FINISH : Z_NO_FLUSH;
      for (;;) {
        stream_.next_out = buffer_.data();
        stream_.avail_out = static_cast<uInt>(buffer_.size());
        const int rc = ::deflate(&stream_, flush);
        // Z_BUF_ERROR without Z_FINISH only means that there was nothing to do, as when the
        // previous call filled the output buffer exactly, so it is not a failure there.
        if (rc == Z_STREAM_ERROR || (flush == Z_FINISH && rc == Z_BUF_ERROR)) {
          return fail("Couldn't compress a file for the archive.");
        }
        std::size_t n = buffer_.size() - stream_.avail_out;
        if (n > 0) {
          if (auto st = out(ByteView(buffer_.data(), n)); !st) return std::unexpected(st.error());
          produced += n;
        }
        // Without Z_FINISH, spare output room means zlib took all the input.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) break;
      }
      // Tested at the bottom so that empty `data` still gets one pass, which `end_file` relies on
      // to finish a stream.
      if (left == 0) return produced;
    }
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  std::array<std::uint8_t, DEFLATE_OUTPUT> buffer_{};
};

ZipWriter::ZipWriter(ByteSink& sink) : sink_(sink) {}
// Defined here because destroying `deflater_` needs the complete `Deflater`, which the header only
// declares.
ZipWriter::~ZipWriter() = default;

Status ZipWriter::refused(std::string message) {
  // A refusal is as final as a sink error: after one bad name, the archive can't be continued.
  failed_ = true;
  return fail(std::move(message));
}

Status ZipWriter::emit(ByteView data) {
  if (data.empty()) return {};
  auto st = sink_.write(data);
  if (!st) {
    failed_ = true;
    return st;
  }
  // Counted only after the sink has accepted the bytes.
  offset_ += data.size();
  return {};
}

Status ZipWriter::write_local_header(const Entry& entry) {
  Bytes header;
  header.reserve(LOCAL_HEADER_SIZE + entry.name.size() + 20);
  put32(header, LOCAL_HEADER_SIGNATURE);
  put16(header, entry.large ? VERSION_NEEDED_ZIP64 : VERSION_NEEDED);
  // A folder has no descriptor: the zero CRC and sizes in its header are already the true ones.
  put16(header, static_cast<std::uint16_t>(FLAG_UTF8 | (entry.folder ? 0 : FLAG_DATA_DESCRIPTOR)));
  put16(header, static_cast<std::uint16_t>(entry.method));
  put16(header, DOS_TIME);
  put16(header, DOS_DATE);
  // CRC-32 and sizes are unknown here: zero, or "see zip64" for a large entry; the data
  // descriptor after the data holds them.
  put32(header, 0);
  put32(header, entry.large ? MAX32 : 0);
  put32(header, entry.large ? MAX32 : 0);
  put16(header, static_cast<std::uint16_t>(entry.name.size()));
  // 20 is the 4-byte id and length plus the two 8-byte sizes written below.
  put16(header, entry.large ? 20 : 0);
  put_name(header, entry.name);
  if (entry.large) {
    put16(header, ZIP64_EXTRA_ID);
    put16(header, 16);
    put64(header, 0);  // uncompressed size
    put64(header, 0);  // compressed size
  }
  return emit(header);
}

Status ZipWriter::add_folder(std::string_view name) {
  if (failed_ || finished_) return refused("The archive can't take more entries.");
  if (auto st = end_file(); !st) return st;
  if (name.empty() || name.back() != '/' || name.size() > MAX16) {
    return refused("An archive folder name is not valid.");
  }
  Entry entry;
  entry.name = std::string(name);
  entry.folder = true;
  // Taken after `end_file`, whose descriptor moves `offset_`; read earlier, it would point into
  // the previous entry.
  entry.header_offset = offset_;
  if (auto st = write_local_header(entry); !st) return st;
  entries_.push_back(std::move(entry));
  return {};
}

Status ZipWriter::start_file(std::string_view name, Method method, bool large) {
  if (failed_ || finished_) return refused("The archive can't take more entries.");
  if (auto st = end_file(); !st) return st;
  if (name.empty() || name.size() > MAX16) return refused("An archive file name is not valid.");
  if (method == Method::Deflated) {
    // The same stream is shared by successive entries, so the reset must come after `end_file` has
    // drained the previous one. Stored-only archives never create it.
    if (!deflater_) deflater_ = std::make_unique<Deflater>();
    if (!deflater_->ok() || !deflater_->reset()) return refused("Couldn't start compressing a file.");
  }
  Entry entry;
  entry.name = std::string(name);
  entry.method = method;
  entry.large = large;
  entry.header_offset = offset_;
  if (auto st = write_local_header(entry); !st) return st;
  entries_.push_back(std::move(entry));
  in_file_ = true;
  return {};
}

Status ZipWriter::write(ByteView data) {
  // `in_file_` stays false after `add_folder`, so data can't be added to a folder entry.
  if (failed_ || !in_file_) return refused("The archive has no file entry to write to.");
  Entry& entry = entries_.back();
  entry.crc = crc32_update(entry.crc, data);
  entry.uncompressed += data.size();
  if (entry.method == Method::Stored) {
    entry.compressed += data.size();
    return emit(data);
  }
  auto produced = deflater_->run(data, false, [this](ByteView out) { return emit(out); });
  if (!produced) {
    failed_ = true;
    return std::unexpected(produced.error());
  }
  // This may be 0 for a small write, since zlib holds data back; the rest is counted in
  // `end_file`.
  entry.compressed += *produced;
  return {};
}

// Completes the open file entry, if any, with its data descriptor.
Status ZipWriter::end_file() {
  if (!in_file_) return {};
  in_file_ = false;
  Entry& entry = entries_.back();
  if (entry.method == Method::Deflated) {
    auto produced = deflater_->run({}, true, [this](ByteView out) { return emit(out); });
    if (!produced) {
      failed_ = true;
      return std::unexpected(produced.error());
    }
    entry.compressed += *produced;
  }
  // MAX32 itself is excluded because it is the zip64 marker. The data has already been sent by now
  // and the local header can't be changed, so the only way out is to fail.
  if (!entry.large && (entry.compressed >= MAX32 || entry.uncompressed >= MAX32)) {
    return refused("A file is too large for its archive entry.");
  }
  Bytes descriptor;
  put32(descriptor, DATA_DESCRIPTOR_SIGNATURE);
  put32(descriptor, entry.crc);
  // The width must match the local header's choice: the descriptor takes 24 bytes for a large
  // entry and 16 otherwise. The compressed size comes first here, the reverse of the zip64 extra
  // field.
  if (entry.large) {
    put64(descriptor, entry.compressed);
    put64(descriptor, entry.uncompressed);
  } else {
    put32(descriptor, static_cast<std::uint32_t>(entry.compressed));
    put32(descriptor, static_cast<std::uint32_t>(entry.uncompressed));
  }
  return emit(descriptor);
}

Status ZipWriter::write_central_directory() {
  const std::uint64_t directory_offset = offset_;
  for (const Entry& entry : entries_) {
    // Independent of `large`: a small file that starts beyond 4 GiB needs only its offset widened.
    // Its `extra` is then 8 bytes and the length field below says 12; a large file at such an
    // offset has 24 and 28.
    const bool offset_large = entry.header_offset >= MAX32;
    Bytes extra;
    if (entry.large) {
      put64(extra, entry.uncompressed);
      put64(extra, entry.compressed);
    }
    if (offset_large) put64(extra, entry.header_offset);
    // Values appear in `extra` in a fixed order, and only those whose classic field holds MAX32.
    // Readers rely on that match to tell which value is which.
    const bool zip64 = !extra.empty();

    Bytes header;
    header.reserve(CENTRAL_HEADER_SIZE + entry.name.size() + 4 + extra.size());
    put32(header, CENTRAL_HEADER_SIGNATURE);
    put16(header, VERSION_MADE_BY);
    put16(header, zip64 ? VERSION_NEEDED_ZIP64 : VERSION_NEEDED);
    put16(header, static_cast<std::uint16_t>(FLAG_UTF8 | (entry.folder ? 0 : FLAG_DATA_DESCRIPTOR)));
    put16(header, static_cast<std::uint16_t>(entry.method));
    put16(header, DOS_TIME);
    put16(header, DOS_DATE);
    put32(header, entry.crc);
    put32(header, entry.large ? MAX32 : static_cast<std::uint32_t>(entry.compressed));
    put32(header, entry.large ? MAX32 : static_cast<std::uint32_t>(entry.uncompressed));
    put16(header, static_cast<std::uint16_t>(entry.name.size()));
    put16(header, static_cast<std::uint16_t>(zip64 ? 4 + extra.size() : 0));
    put16(header, 0);  // comment length
    put16(header, 0);  // disk number
    put16(header, 0);  // internal attributes
    put32(header, entry.folder ? FOLDER_ATTRIBUTES : FILE_ATTRIBUTES);
    put32(header, offset_large ? MAX32 : static_cast<std::uint32_t>(entry.header_offset));
    put_name(header, entry.name);
    if (zip64) {
      put16(header, ZIP64_EXTRA_ID);
      put16(header, static_cast<std::uint16_t>(extra.size()));
      header.insert(header.end(), extra.begin(), extra.end());
    }
    if (auto st = emit(header); !st) return st;
  }

  const std::uint64_t directory_size = offset_ - directory_offset;
  const std::uint64_t count = entries_.size();
  // Any one value that doesn't fit brings in the zip64 records. A value equal to the maximum
  // counts as not fitting, so 65,535 entries already need them.
  const bool zip64 = count >= MAX16 || directory_size >= MAX32 || directory_offset >= MAX32;
  Bytes end;
  if (zip64) {
    // Nothing in `end` has been emitted yet, so `offset_` is still the end of the directory, where
    // this record will start.
    const std::uint64_t record_offset = offset_;
    put32(end, ZIP64_END_SIGNATURE);
    // The record's own size field leaves out the signature and itself, 4 + 8 bytes, which gives
    // 44.
    put64(end, ZIP64_END_SIZE - 12);
    put16(end, VERSION_MADE_BY);
    put16(end, VERSION_NEEDED_ZIP64);
    put32(end, 0);  // this disk
    put32(end, 0);  // disk with the central directory
    put64(end, count);
    put64(end, count);
    put64(end, directory_size);
    put64(end, directory_offset);
    put32(end, ZIP64_LOCATOR_SIGNATURE);
    put32(end, 0);  // disk with the zip64 end record
    put64(end, record_offset);
    put32(end, 1);  // number of disks
  }
  // Each classic field is capped separately: with 70,000 entries in a small archive the count
  // reads 65,535, while the directory's size and offset keep their real values.
  const auto count16 = static_cast<std::uint16_t>(count >= MAX16 ? MAX16 : count);
  put32(end, END_SIGNATURE);
  put16(end, 0);
  put16(end, 0);
  put16(end, count16);
  put16(end, count16);
  put32(end, directory_size >= MAX32 ? MAX32 : static_cast<std::uint32_t>(directory_size));
  put32(end, directory_offset >= MAX32 ? MAX32 : static_cast<std::uint32_t>(directory_offset));
  put16(end, 0);  // comment length
  return emit(end);
}

Status ZipWriter::finish() {
  if (failed_ || finished_) return refused("The archive can't be finished twice.");
  // The last file's descriptor must precede the directory, which also needs its final sizes. With
  // no entries at all, the result is just the 22-byte end record.
  if (auto st = end_file(); !st) return st;
  if (auto st = write_central_directory(); !st) return st;
  finished_ = true;
  return {};
}

}  // namespace ostrel::files::zip
