#include "files/receive.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/blake3.hpp"
#include "files/blocks/codec.hpp"
#include "files/blocks/read_block.hpp"
#include "files/detail/disk.hpp"
#include "files/detail/place.hpp"
#include "files/detail/write_queue.hpp"
#include "files/send_list.hpp"
#include "files/unpack/unpack_folder.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::files {
namespace {

using detail::BackgroundWriter;
using detail::create_staging;
using detail::DiskPtr;
using detail::FILE_NOT_VERIFIED;
using detail::NO_FILE;
using detail::on_disk;
using detail::place_on_disk;
using detail::remove_on_disk;
using detail::SharedFile;
using detail::SharedSmallFile;
using detail::SmallFile;
using detail::SmallStep;
using detail::StagingGuard;
using detail::wrap;
using runtime::Task;

constexpr std::string_view NO_DOWNLOAD_FOLDER = "Can't create the download folder.";
constexpr std::string_view NO_FOLDER = "Can't create a received folder.";
constexpr std::string_view FOLDER_TOO_LARGE = "Folder data exceeds the offer.";
constexpr std::string_view BAD_FOLDER_PROGRESS = "Invalid folder progress.";
constexpr std::string_view FOLDER_NOT_VERIFIED = "The folder didn't pass verification.";

constexpr std::uint64_t ALLOWANCE_PER_ENTRY = 256;
constexpr std::uint64_t ALLOWANCE_EXTRA = 8'389'632;  // 8 MiB + 1 KiB
constexpr std::size_t HASH_SIZE = crypto::BLAKE3_DIGEST_SIZE;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

std::filesystem::path target_of(const std::filesystem::path& root, const Entry& entry) {
  // The path's parts were checked by validate_manifest: none is empty, "." or "..".
  return root / std::filesystem::path(entry.path);
}

Task<Status> read_hash(ByteSource& source, crypto::Blake3Digest& out) { co_return co_await source.read_exact(out); }

// A file of at most one block, `n` bytes, through its three steps (see SmallFile). A failure of
// the stream comes after the failures of the disk work queued before it.
Task<Status> receive_small_file(ByteSource& source, BackgroundWriter& writer, std::filesystem::path target,
                                std::size_t n, bool compressed) {
  auto file = std::make_shared<SmallFile>();
  file->target = std::move(target);
  file->data.resize(n);
  if (Status queued = co_await writer.create(file); !queued) co_return queued;
  if (n > 0) {
    auto body = co_await read_block_body(source, file->data, compressed);
    if (!body) {
      if (Status earlier = co_await writer.flush(); !earlier) co_return earlier;
      co_return std::unexpected(body.error());
    }
    file->body = std::move(*body);
  }
  if (Status queued = writer.step(file, SmallStep::Write); !queued) co_return queued;
  if (auto read = co_await read_hash(source, file->expected); !read) {
    if (Status earlier = co_await writer.flush(); !earlier) co_return earlier;
    co_return wrap(read.error(), TRANSFER_INTERRUPTED);
  }
  co_return writer.step(file, SmallStep::Finish);
}

// Blocks of one compressed file read from the stream ahead of the one handed to the writer, so
// that several inflate on the blocking pool at once. A plain transfer hands each block on as soon
// as it is read.
constexpr std::size_t INFLATE_AHEAD = 4;

// The plain length of the next piece of a file with `left` bytes still to come.
std::size_t next_piece(std::uint64_t left, std::size_t piece) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
}

// Blocks on their way from the stream to the writer, each in a writer buffer: queued as they
// are, or as the job inflating one into its buffer on the blocking pool (the job owns the buffer
// until it gives it back).
using IncomingBlocks = runtime::TaskQueue<Result<Bytes>>;

// Reads the next block of `n` bytes into a writer buffer and queues it.
Task<Status> read_incoming_block(ByteSource& source, BackgroundWriter& writer, std::size_t n, bool compressed,
                                 const runtime::Executor& executor, IncomingBlocks& blocks) {
  auto buffer = co_await writer.buffer();
  if (!buffer) co_return wrap(buffer.error(), WRITE_FAILED);
  auto body = co_await read_block_body(source, std::span(buffer->data(), n), compressed);
  if (!body) co_return std::unexpected(body.error());
  if (!*body) {
    blocks.push(std::move(*buffer));
  } else if (n < INLINE_CODEC_LIMIT) {
    if (Status inflated = decompress_block_into(**body, std::span(buffer->data(), n)); !inflated) co_return inflated;
    blocks.push(std::move(*buffer));
  } else {
    auto inflate = [body = std::move(**body), buffer = std::move(*buffer), n]() mutable -> Result<Bytes> {
      if (Status inflated = decompress_block_into(body, std::span(buffer.data(), n)); !inflated) {
        return std::unexpected(inflated.error());
      }
      return std::move(buffer);
    };
    blocks.spawn(executor, runtime::spawn_blocking(std::move(inflate)));
  }
  co_return Status{};
}

// One file's `bytes` from the stream to `writer`, in order; returns once they are written.
Task<Status> receive_file_data(ByteSource& source, BackgroundWriter& writer, std::uint64_t bytes, bool compressed,
                               std::uint64_t& received, ProgressReporter& progress,
                               const runtime::Executor& executor) {
  const std::size_t ahead = compressed ? INFLATE_AHEAD : 1;
  const std::size_t piece = piece_size(compressed);
  IncomingBlocks blocks;
  std::uint64_t unread = bytes;
  for (std::uint64_t left = bytes; left > 0;) {
    while (unread > 0 && blocks.size() < ahead) {
      const std::size_t n = next_piece(unread, piece);
      if (Status read = co_await read_incoming_block(source, writer, n, compressed, executor, blocks); !read) {
        co_return read;
      }
      unread -= n;
    }
    const std::size_t n = next_piece(left, piece);
    auto block = co_await blocks.next();
    if (!block) co_return std::unexpected(block.error());
    if (auto queued = writer.push(std::move(*block), n); !queued) co_return wrap(queued.error(), WRITE_FAILED);
    received += n;
    left -= n;
    if (left == 0) {
      if (auto flushed = co_await writer.flush(); !flushed) co_return wrap(flushed.error(), FLUSH_FAILED);
    }
    progress.report(received);
  }
  co_return Status{};
}

// Per-entry mode: each file as blocks and then its hash, written straight into root.
Task<Status> receive_entries(ByteSource& source, const Manifest& manifest, const std::filesystem::path& root,
                             bool compressed, ProgressReporter& progress, const runtime::Executor& executor,
                             const DiskPtr& disk) {
  BackgroundWriter writer(executor, disk, piece_size(compressed));
  std::uint64_t received = 0;
  for (const Entry& entry : manifest.entries) {
    std::filesystem::path target = target_of(root, entry);
    if (entry.is_file() && *entry.bytes <= BLOCK_SIZE) {
      const auto n = static_cast<std::size_t>(*entry.bytes);
      if (Status read = co_await receive_small_file(source, writer, std::move(target), n, compressed); !read) {
        co_return read;
      }
      if (n > 0) {
        received += n;
        progress.report(received);
      }
      continue;
    }
    // The small files queued before this entry are saved first, and their failures come first.
    if (Status saved = co_await writer.flush(); !saved) co_return saved;
    if (entry.is_folder()) {
      auto create = [target](ReceiveFs& fs) { return fs.create_folder(target); };
      auto made = co_await on_disk(disk, std::move(create));
      if (!made) co_return wrap(made.error(), NO_FOLDER);
      continue;
    }
    auto create = [target, bytes = *entry.bytes](ReceiveFs& fs) {
      auto created = fs.create_file(target);
      if (created) fs.reserve(created->get(), bytes);
      return created;
    };
    auto created = co_await on_disk(disk, std::move(create));
    if (!created) co_return wrap(created.error(), NO_FILE);
    auto file = std::make_shared<base::FileHandle>(std::move(*created));
    auto hash = std::make_shared<crypto::Blake3OfBlocks>(*entry.bytes);
    writer.set_file(file, hash);
    if (Status saved = co_await receive_file_data(source, writer, *entry.bytes, compressed, received, progress, executor);
        !saved) {
      co_return saved;
    }
    writer.set_file({});
    file.reset();  // every write of it is done, so this closes it
    crypto::Blake3Digest expected{};
    if (auto read = co_await read_hash(source, expected); !read) co_return wrap(read.error(), TRANSFER_INTERRUPTED);
    if (expected != hash->finish()) co_return fail(std::string(FILE_NOT_VERIFIED));
    auto mark = [target](ReceiveFs& fs) { mark_downloaded(fs, target); };
    co_await on_disk(disk, std::move(mark));
  }
  co_return co_await writer.flush();
}

struct FolderStream {
  base::FileHandle archive;  // the received archive, positioned anywhere
  std::vector<crypto::Blake3Digest> hashes;
};

// The received archive's shared handle, let go of on the blocking pool however the receive
// ends: the archive has no name, so its last close frees all its blocks and cached pages, about
// a tenth of a second per gigabyte. Made before the writer that shares the handle, so that it
// lets go after the writer has dropped its queued writes.
class ArchiveHold {
 public:
  ArchiveHold(runtime::Executor executor, base::FileHandle file)
      : executor_(std::move(executor)), file_(std::make_shared<base::FileHandle>(std::move(file))) {}
  ~ArchiveHold() { runtime::release_on_pool(executor_, std::move(file_)); }
  ArchiveHold(const ArchiveHold&) = delete;
  ArchiveHold& operator=(const ArchiveHold&) = delete;

  const SharedFile& file() const { return file_; }

 private:
  runtime::Executor executor_;
  SharedFile file_;
};

// Folder mode up to the unpacking: the archive's chunks into an unnamed file in the staging
// folder, then its hash and one hash per file.
Task<Result<FolderStream>> receive_folder_stream(ByteSource& source, const Manifest& manifest,
                                                 const std::filesystem::path& staging, ProgressReporter& progress,
                                                 const runtime::Executor& executor, const DiskPtr& disk) {
  const ManifestTotals totals = manifest_totals(manifest);
  const std::uint64_t allowance = saturating_add(
      saturating_add(saturating_add(totals.bytes, totals.bytes / 20), ALLOWANCE_PER_ENTRY * manifest.entries.size()),
      ALLOWANCE_EXTRA);

  auto create = [staging](ReceiveFs& fs) { return fs.create_temp_file(staging); };
  auto created = co_await on_disk(disk, std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));
  const ArchiveHold archive(executor, std::move(*created));
  BackgroundWriter writer(executor, disk);
  auto hasher = std::make_shared<crypto::Blake3Hasher>();
  writer.set_file(archive.file(), hasher);

  std::uint64_t received = 0;
  std::uint64_t last_progress = 0;
  for (;;) {
    std::array<std::uint8_t, 4> length_bytes{};
    if (auto read = co_await source.read_exact(length_bytes); !read) co_return std::unexpected(read.error());
    const std::uint64_t length = big_endian(length_bytes);
    if (length == 0) break;
    received = saturating_add(received, length);
    if (length > BLOCK_SIZE || received > allowance) co_return fail(std::string(FOLDER_TOO_LARGE));
    std::array<std::uint8_t, 8> progress_bytes{};
    if (auto read = co_await source.read_exact(progress_bytes); !read) co_return std::unexpected(read.error());
    const std::uint64_t sent = big_endian(progress_bytes);
    if (sent < last_progress || sent > totals.bytes) co_return fail(std::string(BAD_FOLDER_PROGRESS));
    last_progress = sent;
    const std::size_t n = static_cast<std::size_t>(length);
    auto buffer = co_await writer.buffer();
    if (!buffer) co_return wrap(buffer.error(), FOLDER_WRITE_FAILED);
    if (auto read = co_await source.read_exact(std::span(buffer->data(), n)); !read) {
      co_return wrap(read.error(), TRANSFER_INTERRUPTED);
    }
    if (auto queued = writer.push(std::move(*buffer), n); !queued) co_return wrap(queued.error(), FOLDER_WRITE_FAILED);
    report_folder_progress(progress, sent);
  }
  crypto::Blake3Digest archive_hash{};
  if (auto read = co_await read_hash(source, archive_hash); !read) co_return std::unexpected(read.error());
  // The last write's failure was the temporary file's to report; the archive's hash is complete
  // once every chunk is written.
  if (auto flushed = co_await writer.flush(); !flushed) co_return wrap(flushed.error(), FOLDER_WRITE_FAILED);
  if (archive_hash != hasher->finalize32()) co_return fail(std::string(FOLDER_NOT_VERIFIED));
  FolderStream out;
  out.hashes.resize(static_cast<std::size_t>(totals.files));
  for (auto& hash : out.hashes) {
    if (auto read = co_await read_hash(source, hash); !read) co_return std::unexpected(read.error());
  }
  // A handle of its own for the unpacking, which closes it on the blocking pool.
  base::FileHandle own(::dup(archive.file()->get()));
  if (!own) co_return std::unexpected(Error::system(errno, "dup"));
  out.archive = std::move(own);
  co_return out;
}

// Everything between creating the staging folder and removing it: receiving into it and moving
// the result out.
Task<Result<std::filesystem::path>> receive_staged(ByteSource& source, const Manifest& manifest,
                                                   const std::filesystem::path& downloads,
                                                   const std::filesystem::path& staging, bool compressed,
                                                   ReceiveJob& job, ProgressReporter& progress,
                                                   const runtime::Executor& executor, const DiskPtr& disk,
                                                   StagingGuard& guard) {
  bool has_folder = false;
  for (const Entry& entry : manifest.entries) has_folder = has_folder || entry.is_folder();
  const bool several = several_items(manifest);
  std::filesystem::path root = staging;
  if (several) {
    root /= std::string(SEVERAL_ITEMS_FOLDER);
    auto create_root = [root](ReceiveFs& f) { return f.create_folder(root); };
    auto root_made = co_await on_disk(disk, std::move(create_root));
    if (!root_made) co_return std::unexpected(std::move(root_made.error()));
  }

  if (compressed && has_folder) {
    auto stream = co_await receive_folder_stream(source, manifest, staging, progress, executor, disk);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    job.set_saving();
    // The unpacking owns the staging folder now: it removes it when it fails, and gives it back
    // to the guard when it succeeds, unless this receive was dropped meanwhile.
    guard.disarm();
    auto give_back = [armed = guard.armed()](const std::filesystem::path& folder) { return armed->hold(folder); };
    auto unpacked = co_await run_unpack(std::move(stream->archive), std::move(stream->hashes), staging, root,
                                        manifest, disk->fs, std::move(give_back));
    if (!unpacked) co_return std::unexpected(std::move(unpacked.error()));
  } else {
    auto received = co_await receive_entries(source, manifest, root, compressed, progress, executor, disk);
    if (!received) co_return std::unexpected(std::move(received.error()));
  }

  co_return co_await place_on_disk(disk, root, manifest, downloads, several, job.placing_note());
}

}  // namespace

void report_folder_progress(ProgressReporter& reporter, std::uint64_t progress) { reporter.report(progress); }

bool several_items(const Manifest& manifest) {
  std::size_t top_level = 0;
  for (const Entry& entry : manifest.entries) top_level += entry.path.find('/') == std::string::npos;
  return top_level >= 2;
}

bool could_not_save(const Error& error) {
  if (error.code == ENOSPC || error.code == EDQUOT) return true;
  return error.message == WRITE_FAILED || error.message == FLUSH_FAILED || error.message == FOLDER_WRITE_FAILED;
}

void mark_downloaded(ReceiveFs& fs, const std::filesystem::path& file) {
  (void)fs.set_xattr(file, ZONE_MARK_ATTRIBUTE, as_bytes(ZONE_MARK));
}

void mark_downloaded(const std::filesystem::path& file) { mark_downloaded(real_receive_fs(), file); }

Task<Result<std::filesystem::path>> receive_files(ByteSource& source, Manifest manifest,
                                                  std::filesystem::path downloads, bool compressed,
                                                  ReceiveJob& job, ProgressReporter& progress, ReceiveFs& fs) {
  if (auto valid = validate_manifest(manifest); !valid) co_return std::unexpected(valid.error());
  auto executor = co_await asio::this_coro::executor;
  auto disk = std::make_shared<detail::Disk>(fs, job.tasks());

  auto create_downloads = [downloads](ReceiveFs& f) { return f.create_folders(downloads); };
  auto made = co_await on_disk(disk, std::move(create_downloads));
  if (!made) co_return wrap(made.error(), NO_DOWNLOAD_FOLDER);
  const std::optional<StagingOwner> owner = job.staging_owner();
  if (owner) {
    // A resumed receive starts afresh: what an earlier receive of this job staged goes first.
    auto sweep = [downloads, owner](ReceiveFs& f) {
      remove_staging(downloads, [&](const StagingOwner& found) { return found == *owner; }, f);
    };
    co_await on_disk(disk, std::move(sweep));
  }
  StagingGuard guard(executor, disk);
  auto staging = co_await create_staging(downloads, disk, guard, owner);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  auto placed = co_await receive_staged(source, manifest, downloads, *staging, compressed, job, progress, executor,
                                        disk, guard);
  // After a successful move the staging folder is empty; after a failure the partial data goes
  // with it. (A failed unpacking removed it already.)
  guard.disarm();
  co_await remove_on_disk(disk, *staging);
  co_return placed;
}

}  // namespace ostrel::files
