#include "files/receive.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "crypto/blake3.hpp"
#include "files/blocks/codec.hpp"
#include "files/blocks/read_block.hpp"
#include "files/send_list.hpp"
#include "files/unpack/unpack_folder.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::files {
namespace {

using runtime::Task;

constexpr std::string_view NO_DOWNLOAD_FOLDER = "Can't create the download folder.";
constexpr std::string_view NO_STAGING = "Can't write to the download folder.";
constexpr std::string_view NO_FOLDER = "Can't create a received folder.";
constexpr std::string_view NO_FILE = "Can't create a received file.";
constexpr std::string_view FILE_NOT_VERIFIED = "The file didn't pass verification. Send it again.";
constexpr std::string_view FOLDER_TOO_LARGE = "Folder data exceeds the offer.";
constexpr std::string_view BAD_FOLDER_PROGRESS = "Invalid folder progress.";
constexpr std::string_view FOLDER_NOT_VERIFIED = "The folder didn't pass verification.";
constexpr std::string_view CANT_PLACE = "Can't save this transfer here.";
constexpr std::string_view NAMES_TAKEN = "Too many items already have this name. Choose another folder.";

constexpr std::string_view STAGING_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int STAGING_ATTEMPTS = 100;
constexpr std::uint64_t NAME_ATTEMPTS_PER_YIELD = 16;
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

std::unexpected<Error> wrap(const Error& error, std::string_view message) {
  return std::unexpected(error.wrapped(std::string(message)));
}

// The disk of one receive. Every call runs on the blocking pool under `mutex`, so the removal of
// the staging folder after an abandonment waits for a call still in flight and nothing is created
// in the folder while it is being removed.
//
// `tasks` owns the disk work that outlives the step that started it: the write queue's lanes and
// the removal of an abandoned staging folder.
struct Disk {
  explicit Disk(ReceiveFs& filesystem, runtime::TaskTracker background = runtime::TaskTracker())
      : fs(filesystem), tasks(std::move(background)) {}
  ReceiveFs& fs;
  runtime::TaskTracker tasks;
  std::mutex mutex;
};
using DiskPtr = std::shared_ptr<Disk>;

// Not a coroutine itself. Callers name their lambda before awaiting this: GCC 12 destroys a
// lambda temporary written inside a co_await expression twice.
template <class F>
Task<runtime::ResultOf<std::invoke_result_t<F&, ReceiveFs&>>> on_disk(DiskPtr disk, F call) {
  auto job = [disk = std::move(disk), call = std::move(call)]() mutable {
    std::lock_guard lock(disk->mutex);
    return call(disk->fs);
  };
  return runtime::spawn_blocking(std::move(job));
}

Task<void> remove_on_disk(DiskPtr disk, std::filesystem::path folder) {
  auto remove = [folder](ReceiveFs& fs) { fs.remove_all(folder); };
  (void)co_await on_disk(std::move(disk), std::move(remove));
}

// Removes the staging folder when the receive ends without handing it on: at the end of a
// failed receive, or when the task is destroyed at an await. The normal end removes it itself
// and waits for that; this one starts the removal on the blocking pool and does not wait.
class StagingGuard {
 public:
  // Shared with the job that makes the staging folder, which arms the guard itself: a receive
  // destroyed while that job runs then still has the folder removed, by the job.
  struct Armed {
    std::mutex mutex;
    bool abandoned = false;
    std::optional<std::filesystem::path> folder;

    // Arms the guard with `staging`; false once the receive is gone, and the caller removes it.
    bool hold(const std::filesystem::path& staging) {
      std::lock_guard lock(mutex);
      if (abandoned) return false;
      folder = staging;
      return true;
    }
  };

  StagingGuard(runtime::Executor executor, DiskPtr disk)
      : executor_(std::move(executor)), disk_(std::move(disk)), armed_(std::make_shared<Armed>()) {}
  ~StagingGuard() {
    std::optional<std::filesystem::path> folder;
    {
      std::lock_guard lock(armed_->mutex);
      armed_->abandoned = true;
      folder = std::exchange(armed_->folder, std::nullopt);
    }
    if (!folder) return;
    try {
      disk_->tasks.spawn(executor_, remove_on_disk(disk_, *folder), "removing a staging folder");
    } catch (...) {
      // Removal is best effort; a runtime that can take no more work leaves the folder behind.
    }
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

  const std::shared_ptr<Armed>& armed() const { return armed_; }
  void disarm() {
    std::lock_guard lock(armed_->mutex);
    armed_->folder.reset();
  }

 private:
  runtime::Executor executor_;
  DiskPtr disk_;
  std::shared_ptr<Armed> armed_;
};

// A file of at most one block, saved by the write queue's job in three steps queued as the
// stream brings them: created before its bytes are read, written once they are, and closed,
// checked and marked once its hash is. One job then does the disk work of many small files in
// turn while the next ones are read, and a disk failure still comes before a later failure of
// the stream, as when each file waits for its own disk work.
struct SmallFile {
  std::filesystem::path target;
  Bytes data;                 // the plain bytes (inflated into when `body` is set)
  std::optional<Bytes> body;  // the compressed body, when the block came compressed
  crypto::Blake3Digest expected{};
  base::FileHandle file;  // open from the first step to the last
};
using SharedSmallFile = std::shared_ptr<SmallFile>;
enum class SmallStep { Create, Write, Finish };

// On the blocking pool: one step of a small file. The file system is called under the disk's
// lock; inflating and hashing are not. Failures carry the user message already.
Status save_small_step(Disk& disk, SmallFile& file, SmallStep step) {
  switch (step) {
    case SmallStep::Create: {
      std::lock_guard lock(disk.mutex);
      auto created = disk.fs.create_file(file.target);
      if (!created) return wrap(created.error(), NO_FILE);
      file.file = std::move(*created);
      return {};
    }
    case SmallStep::Write: {
      if (file.body) {
        if (Status inflated = decompress_block_into(*file.body, file.data); !inflated) return inflated;
      }
      if (file.data.empty()) return {};
      std::lock_guard lock(disk.mutex);
      // The file's last write: its failure is the one a flush would report.
      if (Status written = disk.fs.write(file.file.get(), file.data); !written) return wrap(written.error(), FLUSH_FAILED);
      return {};
    }
    case SmallStep::Finish: {
      file.file.reset();
      if (crypto::blake3_hash(file.data) != file.expected) return fail(std::string(FILE_NOT_VERIFIED));
      std::lock_guard lock(disk.mutex);
      mark_downloaded(disk.fs, file.target);
      return {};
    }
  }
  return {};
}

using SharedFile = std::shared_ptr<base::FileHandle>;
using SharedHasher = std::shared_ptr<crypto::Blake3Hasher>;

// Blocks waiting for the disk: up to WRITE_BUFFERS buffers are in use at once (the one being
// filled from the stream, and those queued or being written). A reader that runs out of buffers
// sleeps until FREE_TO_RESUME of them are free again, so a disk slower than the stream wakes it
// once every few blocks instead of once per block. A buffer holds a block, or a plain piece.
constexpr std::size_t WRITE_BUFFERS = 8;
constexpr std::size_t FREE_TO_RESUME = 4;
// Small files read ahead of the one being saved, each holding its own bytes.
constexpr std::size_t SMALL_FILES_QUEUED = 8;

// The writes of one receive, made on the blocking pool while the next blocks are read, so that the
// task reading the stream spends its time on the stream alone. Two lanes share the work, each a
// pool job that takes its queue in order, ends when the queue is empty (so a slow stream holds no
// pool thread) and is started again by the next block: one adds the blocks to their file's hash,
// the other writes them and does the steps of small files. A block then costs the slower of the
// two instead of both; its buffer is free again once both lanes are done with it. A write's
// failure comes back from the next write or from flush(), as with the runtime's buffered file
// writes. Shared with the lanes' jobs; close() lets an abandoned receive's jobs end after the step
// in progress.
class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  // Blocks come in buffers of `buffer_size` bytes.
  WriteQueue(runtime::Executor executor, DiskPtr disk, std::size_t buffer_size)
      : executor_(std::move(executor)), disk_(std::move(disk)), buffer_size_(buffer_size) {}

  // Queues the first `n` bytes of `block` for `file`, and for `hasher` when set; fails with an
  // earlier write's failure. The hash is complete once flush() has returned.
  Status push(SharedFile file, SharedHasher hasher, Bytes block, std::size_t n) {
    auto shared = std::make_shared<Bytes>(std::move(block));
    std::optional<Hash> hash;
    if (hasher) hash = Hash{std::move(hasher), shared, n};
    return enqueue({std::move(file), std::move(shared), n, nullptr, SmallStep::Create}, std::move(hash));
  }

  // Queues the creation of a small file, waiting while SMALL_FILES_QUEUED of them are under way;
  // fails with an earlier write's or step's failure.
  Task<Status> push_small_create(SharedSmallFile file) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (error_) co_return std::unexpected(*error_);
        if (small_queued_ < SMALL_FILES_QUEUED) {
          ++small_queued_;
          writes_.push_back({{}, {}, 0, std::move(file), SmallStep::Create});
          start(Lane::Writing);
          co_return Status{};
        }
      }
      co_await changed_.notified();
    }
  }
  // Queues a later step of a small file whose creation was queued.
  Status push_small(SharedSmallFile file, SmallStep step) { return enqueue({{}, {}, 0, std::move(file), step}); }

  // A free buffer, waiting while all of them are in use.
  Task<Result<Bytes>> buffer() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (error_) co_return std::unexpected(*error_);
        if (!free_.empty() && (!starved_ || free_.size() >= FREE_TO_RESUME || idle())) {
          starved_ = false;
          Bytes out = std::move(free_.back());
          free_.pop_back();
          co_return out;
        }
        if (allocated_ < WRITE_BUFFERS) {
          ++allocated_;
          co_return Bytes(buffer_size_);
        }
        starved_ = true;
      }
      co_await changed_.notified();
    }
  }

  // Waits until every queued block is hashed and written; the first failure.
  Task<Status> flush() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (error_) co_return std::unexpected(*error_);
        if (idle()) co_return Status{};
      }
      co_await changed_.notified();
    }
  }

  // Drops what is still queued; the steps in progress finish.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    drop_queued();
  }

 private:
  using SharedBuffer = std::shared_ptr<Bytes>;  // held by both lanes until each is done with it
  enum class Lane { Hashing, Writing };

  struct Write {
    SharedFile file;
    SharedBuffer block;
    std::size_t n = 0;
    SharedSmallFile small;  // instead of a block: a step of a small file
    SmallStep step = SmallStep::Create;
  };
  struct Hash {
    SharedHasher hasher;
    SharedBuffer block;
    std::size_t n = 0;
  };

  // Queues `write`, and `hash` when there is one, unless an earlier step failed.
  Status enqueue(Write write, std::optional<Hash> hash = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    if (hash) {
      hashes_.push_back(std::move(*hash));
      start(Lane::Hashing);
    }
    writes_.push_back(std::move(write));
    start(Lane::Writing);
    return {};
  }

  // Under mutex_.
  void drop_queued() {
    writes_.clear();
    hashes_.clear();
  }
  bool idle() const { return writes_.empty() && hashes_.empty() && !busy_[0] && !busy_[1]; }
  static std::size_t index(Lane lane) { return lane == Lane::Hashing ? 0 : 1; }

  // Under mutex_: the lane's job, unless it is running.
  void start(Lane lane) {
    if (busy_[index(lane)]) return;
    busy_[index(lane)] = true;
    disk_->tasks.spawn(executor_, drain_on_pool(shared_from_this(), lane), "saving received data");
  }

  // Under mutex_: a lane is done with `block`; the last of the two puts the buffer back.
  void release(SharedBuffer& block) {
    if (block && block.use_count() == 1) free_.push_back(std::move(*block));
    block.reset();
  }

  static Task<void> drain_on_pool(std::shared_ptr<WriteQueue> self, Lane lane) {
    auto drain = [self, lane] { lane == Lane::Hashing ? self->drain_hashes() : self->drain_writes(); };
    auto ran = co_await runtime::spawn_blocking(std::move(drain));
    if (ran) co_return;
    // A job that could not run (the runtime is stopping) must not leave the queue waiting.
    {
      std::lock_guard lock(self->mutex_);
      self->busy_[index(lane)] = false;
      if (!self->error_) self->error_ = ran.error();
    }
    self->changed_.notify_one();
  }

  // Under mutex_, after a step: whether the reader may be waiting on what it freed. A starved
  // reader is woken once enough buffers are free; flush() once all is done.
  bool worth_waking() const { return !starved_ || free_.size() >= FREE_TO_RESUME || idle() || error_; }

  // The next item of `lane`'s queue; none once it is empty or closed, and the lane is then idle.
  // A drain loop destroys its previous item before it asks for the next, so flush() never finds
  // the lanes idle while one still holds an item.
  template <class Item>
  std::optional<Item> take(std::deque<Item>& queue, Lane lane) {
    std::lock_guard lock(mutex_);
    if (queue.empty() || closed_) {
      busy_[index(lane)] = false;
      return std::nullopt;
    }
    Item item = std::move(queue.front());
    queue.pop_front();
    return item;
  }

  // On a pool thread: hashes queued blocks in order until none is left.
  void drain_hashes() {
    while (auto next = take(hashes_, Lane::Hashing)) {
      Hash& item = *next;
      item.hasher->update(ByteView(item.block->data(), item.n));
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        release(item.block);
        wake = worth_waking();
      }
      if (wake) changed_.notify_one();
    }
    changed_.notify_one();
  }

  // On a pool thread: writes queued blocks and does the steps of small files, in order, until
  // none is left.
  void drain_writes() {
    while (auto next = take(writes_, Lane::Writing)) {
      Write& item = *next;
      Status written;
      if (item.small) {
        written = save_small_step(*disk_, *item.small, item.step);
      } else {
        std::lock_guard lock(disk_->mutex);
        written = disk_->fs.write(item.file->get(), ByteView(item.block->data(), item.n));
      }
      item.file.reset();  // let go of before a failure is seen
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        if (!written && !error_) error_ = written.error();
        if (error_) drop_queued();
        if (item.small && item.step == SmallStep::Finish) --small_queued_;
        release(item.block);
        wake = worth_waking();
      }
      if (wake) changed_.notify_one();
    }
    changed_.notify_one();
  }

  runtime::Executor executor_;
  DiskPtr disk_;
  std::size_t buffer_size_;
  std::mutex mutex_;
  std::deque<Write> writes_;
  std::deque<Hash> hashes_;
  std::array<bool, 2> busy_{};  // each lane's job is queued or running
  std::vector<Bytes> free_;
  std::size_t allocated_ = 0;
  bool starved_ = false;  // the reader waits for FREE_TO_RESUME free buffers
  std::size_t small_queued_ = 0;
  bool closed_ = false;
  std::optional<Error> error_;
  runtime::Notify changed_;
};

// The receive's side of a WriteQueue: hands over each filled block and gets the next buffer.
class BackgroundWriter {
 public:
  BackgroundWriter(runtime::Executor executor, DiskPtr disk, std::size_t buffer_size = BLOCK_SIZE)
      : queue_(std::make_shared<WriteQueue>(std::move(executor), std::move(disk), buffer_size)) {}
  ~BackgroundWriter() { queue_->close(); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Where the next blocks go, and the hasher that sees them; its digest is complete once
  // flush() has returned.
  void set_file(SharedFile file, SharedHasher hasher = {}) {
    file_ = std::move(file);
    hasher_ = std::move(hasher);
  }

  // A buffer of the writer's size to fill, once one is free; an earlier write's failure.
  Task<Result<Bytes>> buffer() { co_return co_await queue_->buffer(); }
  // Queues the first `n` bytes of `block`; an earlier write's failure.
  Status push(Bytes block, std::size_t n) { return queue_->push(file_, hasher_, std::move(block), n); }
  // The steps of a small file (see SmallFile); each fails with an earlier write's or step's
  // failure. create() waits while too many small files are under way.
  Task<Status> create(SharedSmallFile file) { co_return co_await queue_->push_small_create(std::move(file)); }
  Status step(SharedSmallFile file, SmallStep step) { return queue_->push_small(std::move(file), step); }
  // Waits until every queued block is written and every queued file saved; the failure of any.
  Task<Status> flush() { co_return co_await queue_->flush(); }

 private:
  std::shared_ptr<WriteQueue> queue_;
  SharedFile file_;
  SharedHasher hasher_;
};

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
    auto hasher = std::make_shared<crypto::Blake3Hasher>();
    writer.set_file(file, hasher);
    if (Status saved = co_await receive_file_data(source, writer, *entry.bytes, compressed, received, progress, executor);
        !saved) {
      co_return saved;
    }
    writer.set_file({});
    file.reset();  // every write of it is done, so this closes it
    crypto::Blake3Digest expected{};
    if (auto read = co_await read_hash(source, expected); !read) co_return wrap(read.error(), TRANSFER_INTERRUPTED);
    if (expected != hasher->finalize32()) co_return fail(std::string(FILE_NOT_VERIFIED));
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

// Makes the staging folder, marked with `owner` when there is one, and arms `guard` with it.
Task<Result<std::filesystem::path>> create_staging(const std::filesystem::path& downloads, const DiskPtr& disk,
                                                   const StagingGuard& guard, std::optional<StagingOwner> owner) {
  for (int attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
    std::string name(STAGING_PREFIX);
    for (int i = 0; i < 6; ++i) name += STAGING_LETTERS[base::random_below(STAGING_LETTERS.size())];
    std::filesystem::path folder = downloads / name;
    auto create = [folder, armed = guard.armed(), owner](ReceiveFs& fs) -> Status {
      if (Status made = fs.create_folder(folder); !made) return made;
      if (!armed->hold(folder)) {
        fs.remove_all(folder);
        return fail(std::string(NO_STAGING));
      }
      if (owner) (void)mark_staging(fs, folder, *owner);
      return {};
    };
    auto made = co_await on_disk(disk, std::move(create));
    if (made) co_return folder;
    if (made.error().code != EEXIST) co_return wrap(made.error(), NO_STAGING);
  }
  co_return fail(std::string(NO_STAGING));
}

// One batch of attempts at numbered names: the path where the item landed, nothing when every
// name of the batch was taken, or the failure that ends the placing.
struct Attempts {
  std::optional<std::filesystem::path> placed;
  std::optional<Error> failure;
};

// Where the item is going is noted before each move; names already taken are passed over
// first, so that only a name the move can take is noted.

Attempts try_names(ReceiveFs& fs, const std::filesystem::path& item, const std::filesystem::path& downloads,
                   const std::string& name, bool is_file, std::uint64_t first, std::uint64_t last,
                   const PlacingNote& note) {
  for (std::uint64_t n = first; n <= last; ++n) {
    std::filesystem::path target = downloads / numbered_name(name, is_file, n);
    if (note) {
      if (fs.exists(target)) continue;
      (void)note(item, target);
    }
    auto moved = fs.rename_no_replace(item, target);
    if (moved) return {std::move(target), std::nullopt};
    if (moved.error().code == EEXIST) continue;
    // A dangling link, or anything else that is there, also takes the name.
    if (fs.exists(target)) continue;
    return {std::nullopt, moved.error().wrapped(std::string(CANT_PLACE))};
  }
  return {};
}

Task<Result<std::filesystem::path>> place_on_disk(DiskPtr disk, std::filesystem::path root, const Manifest& manifest,
                                                  std::filesystem::path downloads, bool several,
                                                  PlacingNote note = {}) {
  const std::string name = several ? std::string(SEVERAL_ITEMS_FOLDER) : manifest.entries.front().path;
  const bool is_file = !several && manifest.entries.front().is_file();
  const std::filesystem::path item = several ? root : root / name;
  auto executor = co_await asio::this_coro::executor;
  // Attempts run in batches that end before each multiple of 16, with a yield to the runtime
  // before every attempt numbered 16, 32, 48, ...
  for (std::uint64_t first = 1; first <= MAX_NAME_ATTEMPTS;) {
    const std::uint64_t last = std::min(MAX_NAME_ATTEMPTS, (first / NAME_ATTEMPTS_PER_YIELD + 1) * NAME_ATTEMPTS_PER_YIELD - 1);
    if (first % NAME_ATTEMPTS_PER_YIELD == 0) co_await asio::post(executor, asio::use_awaitable);
    auto attempt = [item, downloads, name, is_file, first, last, note](ReceiveFs& fs) {
      return try_names(fs, item, downloads, name, is_file, first, last, note);
    };
    auto attempts = co_await on_disk(disk, std::move(attempt));
    if (!attempts) co_return std::unexpected(std::move(attempts.error()));
    if (attempts->placed) co_return std::move(*attempts->placed);
    if (attempts->failure) co_return std::unexpected(std::move(*attempts->failure));
    first = last + 1;
  }
  co_return fail(std::string(NAMES_TAKEN));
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

Task<Result<std::filesystem::path>> place_received(ReceiveFs& fs, std::filesystem::path root, const Manifest& manifest,
                                                   std::filesystem::path downloads, bool several) {
  auto disk = std::make_shared<Disk>(fs);
  co_return co_await place_on_disk(std::move(disk), std::move(root), manifest, std::move(downloads), several);
}

Task<Result<std::filesystem::path>> receive_files(ByteSource& source, Manifest manifest,
                                                  std::filesystem::path downloads, bool compressed,
                                                  ReceiveJob& job, ProgressReporter& progress, ReceiveFs& fs) {
  if (auto valid = validate_manifest(manifest); !valid) co_return std::unexpected(valid.error());
  auto executor = co_await asio::this_coro::executor;
  auto disk = std::make_shared<Disk>(fs, job.tasks());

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
