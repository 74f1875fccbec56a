#include "net/reliable/data_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <asio/this_coro.hpp>

#include "crypto/blake3.hpp"
#include "files/blocks/codec.hpp"
#include "files/pack/pack_folder.hpp"
#include "files/send_list.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net::reliable {

namespace {

// Drops the first `skip` bytes of everything written through it.
class SkipWriter {
 public:
  SkipWriter(DataSink& sink, std::uint64_t skip) : sink_(sink), skip_(skip) {}

  runtime::Task<Status> write(ByteView data) {
    if (skip_ > 0) {
      const std::uint64_t dropped = std::min<std::uint64_t>(skip_, data.size());
      skip_ -= dropped;
      data = data.subspan(static_cast<std::size_t>(dropped));
    }
    if (data.empty()) co_return Status{};
    co_return co_await sink_.write_all(data);
  }
  runtime::Task<Status> write_u32(std::uint32_t value) {
    const std::uint8_t bytes[4] = {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                                   std::uint8_t(value)};
    co_return co_await write(ByteView(bytes, 4));
  }
  runtime::Task<Status> write_u64(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = std::uint8_t(value >> (56 - 8 * i));
    co_return co_await write(ByteView(bytes, 8));
  }
  bool used_up() const { return skip_ == 0; }

 private:
  DataSink& sink_;
  std::uint64_t skip_;
};

// Fills `into` from `fd`; a short file fails with SOURCE_CHANGED.
Status read_block(int fd, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::read(fd, into.data() + done, into.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(std::string(SOURCE_CHANGED)).with_cause(Error::system(errno, "read").describe()));
    if (n == 0) return fail(Error(std::string(SOURCE_CHANGED)).with_cause("unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status check_unchanged(int fd, std::uint64_t bytes, const std::optional<files::FileTime>& modified) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::system(errno, "fstat"));
  if (static_cast<std::uint64_t>(st.st_size) != bytes || files::modified_time(st) != modified) {
    return fail(std::string(FILE_CHANGED));
  }
  return {};
}

runtime::Task<Status> send_entries(SkipWriter& out, const files::Prepared& prepared, bool compressed,
                                   rate::ProgressReporter& reporter) {
  Bytes buffer(files::BLOCK_SIZE, 0);
  std::uint64_t progress = 0;
  std::size_t next_source = 0;
  for (const auto& entry : prepared.manifest.entries) {
    if (!entry.is_file()) continue;
    if (next_source >= prepared.sources.size()) co_return fail("Missing source file.");
    const files::Source& source = prepared.sources[next_source++];
    const std::uint64_t size = *entry.bytes;
    auto open = [&source, size] { return files::open_source_file(source.path, size, source.modified); };
    auto opened = co_await runtime::spawn_blocking(std::move(open));
    if (!opened) co_return std::unexpected(opened.error());
    base::FileHandle file = std::move(*opened);
    const int fd = file.get();
    crypto::Blake3Hasher hasher;
    std::uint64_t left = size;
    while (left > 0) {
      const std::size_t plain = static_cast<std::size_t>(std::min<std::uint64_t>(left, files::BLOCK_SIZE));
      std::span<std::uint8_t> block(buffer.data(), plain);
      auto fill = [fd, block] { return read_block(fd, block); };
      Status read = co_await runtime::spawn_blocking(std::move(fill));
      if (!read) co_return std::unexpected(read.error());
      hasher.update(block);
      if (!compressed) {
        if (Status w = co_await out.write(block); !w) co_return w;
      } else {
        std::optional<Bytes> body;
        if (plain >= files::INLINE_CODEC_LIMIT) {
          body = co_await files::compress_block_task(Bytes(block.begin(), block.end()));
        } else {
          body = files::compress_block(block);
        }
        const ByteView sent = body ? ByteView(*body) : ByteView(block);
        if (Status w = co_await out.write_u32(static_cast<std::uint32_t>(sent.size())); !w) co_return w;
        if (Status w = co_await out.write(sent); !w) co_return w;
      }
      progress += plain;
      rate::report_progress(reporter, progress);
      left -= plain;
    }
    const auto modified = source.modified;
    auto check = [fd, size, modified] { return check_unchanged(fd, size, modified); };
    Status same = co_await runtime::spawn_blocking(std::move(check));
    if (!same) co_return std::unexpected(same.error());
    const auto digest = hasher.finalize32();
    if (Status w = co_await out.write(ByteView(digest)); !w) co_return w;
  }
  co_return Status{};
}

runtime::Task<Status> send_archive(SkipWriter& out, const files::Prepared& prepared, rate::ProgressReporter& reporter) {
  auto [sender, receiver] = runtime::bounded_channel<files::FolderChunk>(ARCHIVE_QUEUE);
  // Named, not a temporary of the co_await: GCC 12 would destroy the captures twice.
  auto pack = [copy = prepared, sender = std::move(sender)]() mutable {
    return files::pack_folder(copy, std::move(sender));
  };
  auto packer = runtime::spawn(co_await asio::this_coro::executor, runtime::spawn_blocking(std::move(pack)));
  crypto::Blake3Hasher hasher;
  while (auto chunk = co_await receiver.recv()) {
    if (Status w = co_await out.write_u32(static_cast<std::uint32_t>(chunk->data.size())); !w) co_return w;
    if (Status w = co_await out.write_u64(chunk->progress); !w) co_return w;
    if (Status w = co_await out.write(ByteView(chunk->data)); !w) co_return w;
    hasher.update(chunk->data);
    rate::report_progress(reporter, chunk->progress);
  }
  auto hashes = co_await packer.join();
  if (!hashes) co_return std::unexpected(hashes.error());
  if (Status w = co_await out.write_u32(0); !w) co_return w;
  const auto digest = hasher.finalize32();
  if (Status w = co_await out.write(ByteView(digest)); !w) co_return w;
  for (const auto& hash : *hashes) {
    if (Status w = co_await out.write(ByteView(hash)); !w) co_return w;
  }
  co_return Status{};
}

}  // namespace

bool archive_mode(const files::Manifest& manifest, bool compressed) {
  return compressed && std::ranges::any_of(manifest.entries, [](const files::Entry& e) { return e.is_folder(); });
}

runtime::Task<Status> send_data_stream(DataSink& sink, const files::Prepared& prepared, bool compressed,
                                       std::uint64_t resume, rate::ProgressReporter& progress) {
  SkipWriter out(sink, resume);
  Status sent;
  if (archive_mode(prepared.manifest, compressed)) {
    sent = co_await send_archive(out, prepared, progress);
  } else {
    sent = co_await send_entries(out, prepared, compressed, progress);
  }
  if (!sent) co_return std::unexpected(sent.error());
  if (!out.used_up()) co_return fail(std::string(INVALID_RESUME));
  co_return Status{};
}

}  // namespace ostrel::net::reliable
