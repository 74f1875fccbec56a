#include "net/reliable/data_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <asio/this_coro.hpp>

#include "crypto/blake3.hpp"
#include "files/blocks/codec.hpp"
#include "files/pack/pack_folder.hpp"
#include "files/send_list.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::net::reliable {

namespace {

// Blocks of a file read (and compressed) ahead of the one being written; more while a resumed
// stream is still being dropped, as nothing waits on the connection then and only the pool's
// threads bound the pace.
constexpr std::size_t READ_AHEAD = 4;
constexpr std::size_t SKIP_AHEAD = 32;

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
  bool skipping() const { return skip_ > 0; }

 private:
  DataSink& sink_;
  std::uint64_t skip_;
};

// Fills `into` from `fd` at `offset`; a short file fails with SOURCE_CHANGED.
Status read_block(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(std::string(SOURCE_CHANGED)).with_cause(Error::system(errno, "read").describe()));
    if (n == 0) return fail(Error(std::string(SOURCE_CHANGED)).with_cause("unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// One block read (and compressed) ahead on the blocking pool. The job owns its buffers and shares
// the file, so a job still running after the stream gave up touches nothing of the stream's.
using SharedBlock = std::shared_ptr<const Bytes>;

struct ReadBlock {
  SharedBlock plain;
  std::optional<Bytes> body;  // the compressed form, when compressing made it shorter
};

runtime::Task<Result<ReadBlock>> read_ahead(std::shared_ptr<const base::FileHandle> file, std::uint64_t offset,
                                            std::size_t plain, bool compressed) {
  auto job = [file = std::move(file), offset, plain, compressed]() -> Result<ReadBlock> {
    auto bytes = std::make_shared<Bytes>(plain, 0);
    if (Status read = read_block(file->get(), offset, *bytes); !read) return std::unexpected(read.error());
    ReadBlock block{bytes, std::nullopt};
    if (compressed) block.body = files::compress_block(*bytes);
    return block;
  };
  auto done = co_await runtime::spawn_blocking(std::move(job));
  co_return done;
}

// A file's hash, made on a task of its own from the blocks handed to it in order, so that the
// task writing the stream spends its time on the connection. Not a pool job per block: the trip
// there and back for every block made plain sends about a third slower.
runtime::Task<crypto::Blake3Digest> hash_blocks(runtime::BoundedReceiver<SharedBlock> blocks) {
  crypto::Blake3Hasher hasher;
  while (auto block = co_await blocks.recv()) hasher.update(ByteView(**block));
  co_return hasher.finalize32();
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
  const auto executor = co_await asio::this_coro::executor;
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
    auto file = std::make_shared<const base::FileHandle>(std::move(*opened));
    auto [to_hasher, blocks] = runtime::bounded_channel<SharedBlock>(SKIP_AHEAD);
    auto hashing = runtime::spawn(executor, hash_blocks(std::move(blocks)));
    runtime::TaskQueue<Result<ReadBlock>> ahead;  // blocks in flight, in file order
    std::uint64_t queued = 0;  // bytes of the file handed to read jobs
    std::uint64_t left = size;
    while (left > 0) {
      const std::size_t window_size = out.skipping() ? SKIP_AHEAD : READ_AHEAD;
      while (queued < size && ahead.size() < window_size) {
        const auto plain = static_cast<std::size_t>(std::min<std::uint64_t>(size - queued, files::BLOCK_SIZE));
        ahead.spawn(executor, read_ahead(file, queued, plain, compressed));
        queued += plain;
      }
      auto read = co_await ahead.next();
      if (!read) co_return std::unexpected(read.error());
      const ByteView block(*read->plain);
      if (Status handed = co_await to_hasher.send(read->plain); !handed) co_return handed;
      if (!compressed) {
        if (Status w = co_await out.write(block); !w) co_return w;
      } else {
        const ByteView sent = read->body ? ByteView(*read->body) : block;
        if (Status w = co_await out.write_u32(static_cast<std::uint32_t>(sent.size())); !w) co_return w;
        if (Status w = co_await out.write(sent); !w) co_return w;
      }
      progress += block.size();
      rate::report_progress(reporter, progress);
      left -= block.size();
    }
    const auto modified = source.modified;
    auto check = [file, size, modified] { return check_unchanged(file->get(), size, modified); };
    Status same = co_await runtime::spawn_blocking(std::move(check));
    if (!same) co_return std::unexpected(same.error());
    to_hasher.close();
    auto digest = co_await hashing.join();
    if (!digest) co_return std::unexpected(digest.error());
    if (Status w = co_await out.write(ByteView(*digest)); !w) co_return w;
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
