#include "files/detail/write_queue.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "files/receive.hpp"
#include "runtime/sync.hpp"

namespace ostrel::files::detail {

namespace {

// On the blocking pool: one step of a small file. The file system is called under the disk's
// lock, shared with the other small files' steps; inflating and hashing are outside it. Failures
// carry the user message already.
Status save_small_step(Disk& disk, SmallFile& file, SmallStep step) {
  switch (step) {
    case SmallStep::Create: {
      std::shared_lock lock(disk.mutex);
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
      std::shared_lock lock(disk.mutex);
      // The file's last write: its failure is the one a flush would report.
      if (Status written = disk.fs.write(file.file.get(), file.data); !written) return wrap(written.error(), FLUSH_FAILED);
      return {};
    }
    case SmallStep::Finish: {
      file.file.reset();
      if (crypto::blake3_hash(file.data) != file.expected) return fail(std::string(FILE_NOT_VERIFIED));
      std::shared_lock lock(disk.mutex);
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
// Small files under way at once, each holding its own bytes, and the lanes that save them. The
// file system makes a new file in about 40 us here, far longer than the stream takes to bring
// 4 KiB, and it makes several at once nearly as fast as one (8 threads made 10,000 files in the
// time one made 2,300): one lane alone held a run of small files to its pace.
constexpr std::size_t SMALL_FILES_QUEUED = 16;
constexpr std::size_t SMALL_LANES = 4;
// A reader that waited for room for a small file goes on once this many have room.
constexpr std::size_t SMALL_TO_RESUME = 4;

}  // namespace

// The writes of one receive, made on the blocking pool while the next blocks are read, so that the
// task reading the stream spends its time on the stream alone. Lanes share the work, each a pool
// job that takes its queue in order, ends when the queue is empty (so a slow stream holds no pool
// thread) and is started again by the next item: one adds the blocks to their file's hash, one
// writes them, and SMALL_LANES do the steps of small files, each file's steps in one lane. A block
// then costs the slower of the two instead of both; its buffer is free again once both lanes are
// done with it. A write's failure comes back from the next write or from flush(), as with the
// runtime's buffered file writes. Small files fail in their order: a small file's failure is
// reported once every file before it is saved, and then the earliest failure is the one reported,
// as when one lane saved them in turn. Shared with the lanes' jobs; close() lets an abandoned
// receive's jobs end after the step in progress.
class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  // Blocks come in buffers of `buffer_size` bytes.
  WriteQueue(runtime::Executor executor, DiskPtr disk, std::size_t buffer_size)
      : executor_(std::move(executor)), disk_(std::move(disk)), buffer_size_(buffer_size) {}

  // Queues the first `n` bytes of `block` for `file`, and for `hasher` or for `blocks_hash` (at
  // `offset`) when set; fails with an earlier write's failure. The hash is complete once flush()
  // has returned.
  Status push(SharedFile file, SharedHasher hasher, SharedBlocksHash blocks_hash, std::uint64_t offset, Bytes block,
              std::size_t n) {
    auto shared = std::make_shared<Bytes>(std::move(block));
    std::optional<Hash> hash;
    if (hasher) hash = Hash{std::move(hasher), shared, n};
    std::optional<PlacedHash> placed;
    if (blocks_hash) placed = PlacedHash{std::move(blocks_hash), shared, offset, n};
    return enqueue({std::move(file), std::move(shared), n}, std::move(hash), std::move(placed));
  }

  // Queues the creation of a small file, waiting while SMALL_FILES_QUEUED of them are under way;
  // fails with an earlier write's or step's failure. Once a small file has failed none begins:
  // the wait lasts until its failure is reported.
  Task<Status> push_small_create(SharedSmallFile file) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (error_) co_return std::unexpected(*error_);
        if (!small_failure_ && small_room()) {
          small_starved_ = false;
          ++small_queued_;
          file->turn = next_turn_++;
          enqueue_small_locked(std::move(file), SmallStep::Create);
          co_return Status{};
        }
        small_starved_ = true;
      }
      co_await changed_.notified();
    }
  }
  // Queues a later step of a small file whose creation was queued. The steps of a file at or after
  // one that failed are dropped.
  Status push_small(SharedSmallFile file, SmallStep step) {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    if (small_failure_ && file->turn >= small_failure_->turn) return {};
    enqueue_small_locked(std::move(file), step);
    return {};
  }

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
  // The hashing and writing lanes, then the small files' lanes.
  using Lane = std::size_t;
  static constexpr Lane HASHING = 0;
  static constexpr Lane WRITING = 1;
  static constexpr Lane FIRST_SMALL = 2;
  static constexpr std::size_t LANES = FIRST_SMALL + SMALL_LANES;
  static constexpr std::uint64_t NO_TURN = std::numeric_limits<std::uint64_t>::max();
  static std::array<std::uint64_t, SMALL_LANES> filled_turns() {
    std::array<std::uint64_t, SMALL_LANES> turns{};
    turns.fill(NO_TURN);
    return turns;
  }

  struct Write {
    SharedFile file;
    SharedBuffer block;
    std::size_t n = 0;
  };
  struct Hash {
    SharedHasher hasher;
    SharedBuffer block;
    std::size_t n = 0;
  };
  struct PlacedHash {
    SharedBlocksHash hash;
    SharedBuffer block;
    std::uint64_t offset = 0;
    std::size_t n = 0;
  };
  struct Step {
    SharedSmallFile file;
    SmallStep step = SmallStep::Create;
  };
  // A small file's failure, kept until it may be reported.
  struct SmallFailure {
    std::uint64_t turn = 0;
    Error error;
  };

  // Under mutex_: queues a step in its file's lane.
  void enqueue_small_locked(SharedSmallFile file, SmallStep step) {
    const Lane lane = FIRST_SMALL + static_cast<Lane>(file->turn % SMALL_LANES);
    small_[lane - FIRST_SMALL].push_back({std::move(file), step});
    start(lane);
  }

  // Under mutex_: whether another small file may begin. A reader that waited for room begins again
  // once SMALL_TO_RESUME files have room, so it is woken once for a few files instead of once each.
  bool small_room() const {
    const std::size_t room = SMALL_FILES_QUEUED - small_queued_;
    return room > 0 && (!small_starved_ || room >= SMALL_TO_RESUME || small_queued_ == 0);
  }

  // Under mutex_: the earliest turn of a small file with a step queued or in progress.
  std::uint64_t earliest_small_turn() const {
    std::uint64_t earliest = NO_TURN;
    for (std::size_t i = 0; i < SMALL_LANES; ++i) {
      if (saving_[i] != NO_TURN) earliest = std::min(earliest, saving_[i]);
      if (!small_[i].empty()) earliest = std::min(earliest, small_[i].front().file->turn);
    }
    return earliest;
  }

  // Under mutex_: notes the failure of the small file of `turn`, and drops the steps of the files
  // after it; it becomes the queue's failure once the files before it are saved.
  void small_failed(std::uint64_t turn, Error error) {
    if (!small_failure_ || turn < small_failure_->turn) small_failure_ = SmallFailure{turn, std::move(error)};
    for (auto& lane : small_) {
      std::erase_if(lane, [&](const Step& step) { return step.file->turn >= small_failure_->turn; });
    }
  }
  // Under mutex_: makes the small files' failure the queue's once no file before it is left.
  void report_small_failure() {
    if (error_ || !small_failure_ || earliest_small_turn() < small_failure_->turn) return;
    error_ = small_failure_->error;
    drop_queued();
  }

  // Queues `write`, and `hash` or `placed` when there is one, unless an earlier step failed.
  Status enqueue(Write write, std::optional<Hash> hash, std::optional<PlacedHash> placed) {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    if (hash) {
      hashes_.push_back(std::move(*hash));
      start(HASHING);
    }
    if (placed) {
      ++placed_hashing_;
      disk_->tasks.spawn(executor_, hash_on_pool(shared_from_this(), std::move(*placed)), "saving received data");
    }
    writes_.push_back(std::move(write));
    start(WRITING);
    return {};
  }

  // Under mutex_.
  void drop_queued() {
    writes_.clear();
    hashes_.clear();
    for (auto& lane : small_) lane.clear();
  }
  bool idle() const {
    return writes_.empty() && hashes_.empty() && placed_hashing_ == 0 &&
           std::ranges::none_of(busy_, [](bool busy) { return busy; });
  }

  // Under mutex_: the lane's job, unless it is running.
  void start(Lane lane) {
    if (busy_[lane]) return;
    busy_[lane] = true;
    disk_->tasks.spawn(executor_, drain_on_pool(shared_from_this(), lane), "saving received data");
  }

  // Under mutex_: a lane is done with `block`; the last of the two puts the buffer back.
  void release(SharedBuffer& block) {
    if (block && block.use_count() == 1) free_.push_back(std::move(*block));
    block.reset();
  }

  static Task<void> drain_on_pool(std::shared_ptr<WriteQueue> self, Lane lane) {
    auto drain = [self, lane] {
      if (lane == HASHING) {
        self->drain_hashes();
      } else if (lane == WRITING) {
        self->drain_writes();
      } else {
        self->drain_small(lane);
      }
    };
    auto ran = co_await runtime::spawn_blocking(std::move(drain));
    if (!ran) self->job_not_run(ran.error(), [&] { self->busy_[lane] = false; });
  }

  // A job that could not run (the runtime is stopping) must not leave the queue waiting: `undo`
  // takes back, under mutex_, what was counted for it, and the error ends the queue.
  template <class Undo>
  void job_not_run(const Error& error, Undo undo) {
    {
      std::lock_guard lock(mutex_);
      undo();
      if (!error_) error_ = error;
    }
    changed_.notify_one();
  }

  // One block's pieces hashed on a pool job of its own (see set_file), unless the queue was
  // closed or failed meanwhile.
  static Task<void> hash_on_pool(std::shared_ptr<WriteQueue> self, PlacedHash item) {
    auto hash = [self, item = std::move(item)]() mutable {
      bool wanted = false;
      {
        std::lock_guard lock(self->mutex_);
        wanted = !self->closed_ && !self->error_;
      }
      if (wanted) item.hash->add(item.offset, ByteView(item.block->data(), item.n));
      bool wake = false;
      {
        std::lock_guard lock(self->mutex_);
        --self->placed_hashing_;
        self->release(item.block);
        wake = self->worth_waking();
      }
      if (wake) self->changed_.notify_one();
    };
    auto ran = co_await runtime::spawn_blocking(std::move(hash));
    if (!ran) self->job_not_run(ran.error(), [&] { --self->placed_hashing_; });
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
      busy_[lane] = false;
      return std::nullopt;
    }
    Item item = std::move(queue.front());
    queue.pop_front();
    return item;
  }

  // On a pool thread: hashes queued blocks in order until none is left.
  void drain_hashes() {
    while (auto next = take(hashes_, HASHING)) {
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

  // On a pool thread: writes queued blocks, in order, until none is left.
  void drain_writes() {
    while (auto next = take(writes_, WRITING)) {
      Write& item = *next;
      Status written;
      {
        std::lock_guard lock(disk_->mutex);
        written = disk_->fs.write(item.file->get(), ByteView(item.block->data(), item.n));
      }
      item.file.reset();  // let go of before a failure is seen
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        if (!written && !error_) error_ = written.error();
        if (error_) drop_queued();
        release(item.block);
        wake = worth_waking();
      }
      if (wake) changed_.notify_one();
    }
    changed_.notify_one();
  }

  // On a pool thread: does the steps of small files queued in `lane`, in order, until none is
  // left. A step's file is let go of before the next is taken, as take() asks.
  void drain_small(Lane lane) {
    const std::size_t i = lane - FIRST_SMALL;
    for (;;) {
      Step item;
      {
        std::lock_guard lock(mutex_);
        if (small_[i].empty() || closed_) {
          busy_[lane] = false;
          break;
        }
        item = std::move(small_[i].front());
        small_[i].pop_front();
        saving_[i] = item.file->turn;
      }
      Status saved = save_small_step(*disk_, *item.file, item.step);
      const std::uint64_t turn = item.file->turn;
      item.file.reset();  // let go of before a failure is seen
      bool wake = false;
      {
        std::lock_guard lock(mutex_);
        saving_[i] = NO_TURN;
        if (!saved) small_failed(turn, std::move(saved.error()));
        report_small_failure();
        if (item.step == SmallStep::Finish) --small_queued_;
        wake = error_ || idle() || (small_starved_ && small_room());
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
  std::size_t placed_hashing_ = 0;  // blocks on their pool jobs of PlacedHash
  std::array<std::deque<Step>, SMALL_LANES> small_;
  std::array<bool, LANES> busy_{};  // each lane's job is queued or running
  std::vector<Bytes> free_;
  std::size_t allocated_ = 0;
  bool starved_ = false;  // the reader waits for FREE_TO_RESUME free buffers
  std::size_t small_queued_ = 0;  // small files begun and not yet finished
  bool small_starved_ = false;    // the reader waits for room for a small file
  std::uint64_t next_turn_ = 0;
  std::array<std::uint64_t, SMALL_LANES> saving_ = filled_turns();  // the file each small lane is saving
  std::optional<SmallFailure> small_failure_;
  bool closed_ = false;
  std::optional<Error> error_;
  runtime::Notify changed_;
};

BackgroundWriter::BackgroundWriter(runtime::Executor executor, DiskPtr disk, std::size_t buffer_size)
    : queue_(std::make_shared<WriteQueue>(std::move(executor), std::move(disk), buffer_size)) {}
BackgroundWriter::~BackgroundWriter() { queue_->close(); }

Task<Result<Bytes>> BackgroundWriter::buffer() { co_return co_await queue_->buffer(); }
Status BackgroundWriter::push(Bytes block, std::size_t n) {
  const std::uint64_t offset = offset_;
  offset_ += n;
  return queue_->push(file_, hasher_, blocks_hash_, offset, std::move(block), n);
}
Task<Status> BackgroundWriter::create(SharedSmallFile file) {
  co_return co_await queue_->push_small_create(std::move(file));
}
Status BackgroundWriter::step(SharedSmallFile file, SmallStep step) {
  return queue_->push_small(std::move(file), step);
}
Task<Status> BackgroundWriter::flush() { co_return co_await queue_->flush(); }

}  // namespace ostrel::files::detail
