#include "files/detail/write_queue.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "files/receive.hpp"
#include "runtime/sync.hpp"

namespace ostrel::files::detail {

namespace {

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

// Blocks waiting for the disk: up to WRITE_BUFFERS buffers are in use at once (the one being
// filled from the stream, and those queued or being written). A reader that runs out of buffers
// sleeps until FREE_TO_RESUME of them are free again, so a disk slower than the stream wakes it
// once every few blocks instead of once per block. A buffer holds a block, or a plain piece.
constexpr std::size_t WRITE_BUFFERS = 8;
constexpr std::size_t FREE_TO_RESUME = 4;
// Small files read ahead of the one being saved, each holding its own bytes.
constexpr std::size_t SMALL_FILES_QUEUED = 8;

}  // namespace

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

BackgroundWriter::BackgroundWriter(runtime::Executor executor, DiskPtr disk, std::size_t buffer_size)
    : queue_(std::make_shared<WriteQueue>(std::move(executor), std::move(disk), buffer_size)) {}
BackgroundWriter::~BackgroundWriter() { queue_->close(); }

Task<Result<Bytes>> BackgroundWriter::buffer() { co_return co_await queue_->buffer(); }
Status BackgroundWriter::push(Bytes block, std::size_t n) { return queue_->push(file_, hasher_, std::move(block), n); }
Task<Status> BackgroundWriter::create(SharedSmallFile file) {
  co_return co_await queue_->push_small_create(std::move(file));
}
Status BackgroundWriter::step(SharedSmallFile file, SmallStep step) {
  return queue_->push_small(std::move(file), step);
}
Task<Status> BackgroundWriter::flush() { co_return co_await queue_->flush(); }

}  // namespace ostrel::files::detail
