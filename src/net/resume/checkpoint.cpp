#include "net/resume/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "base/fs.hpp"
#include "crypto/ed25519.hpp"
#include "files/pack/pack_folder.hpp"
#include "files/receive.hpp"
#include "files/send_list.hpp"
#include "model/core.hpp"
#include "model/outbox/record.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::net {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) { return b != 0 && a > U64_MAX / b ? U64_MAX : a * b; }

std::uint64_t record_place(std::uint64_t index) { return index * CHECKPOINT_RECORD; }

// Exactly `into.size()` bytes at `at`; an early end of file is EIO.
Status read_at(int fd, std::span<std::uint8_t> into, std::uint64_t at) {
  auto read = base::read_full_at(fd, into, at);
  if (!read) return std::unexpected(Error::system(read.error().code, "read checkpoint"));
  if (*read < into.size()) {
    return std::unexpected(Error::system(EIO, "read checkpoint").with_cause("the file ended early"));
  }
  return {};
}

// Whether `record`, as stored for record `index`, carries its data's tag.
bool record_passes(const crypto::SecretKey& key, std::uint64_t index, const std::uint8_t* record) {
  const CheckpointTag tag = checkpoint_tag(key, index * CHECKPOINT_DATA, ByteView(record, CHECKPOINT_DATA));
  return crypto::constant_time_equal(ByteView(tag), ByteView(record + CHECKPOINT_DATA, CHECKPOINT_TAG));
}

// On the blocking pool: records [first, first + count) read in one go, then checked in order up
// to the first that fails.
Result<detail::CheckedRun> check_run(int fd, const crypto::SecretKey& key, std::uint64_t first, std::size_t count,
                                     const detail::RecordBuffers& buffers) {
  detail::CheckedRun run{buffers.take(), count, 0};
  const std::span<std::uint8_t> stored(run.stored->data(), count * CHECKPOINT_RECORD);
  if (Status read = read_at(fd, stored, record_place(first)); !read) return std::unexpected(read.error());
  while (run.passed < count && record_passes(key, first + run.passed, stored.data() + run.passed * CHECKPOINT_RECORD)) {
    ++run.passed;
  }
  return run;
}

Error link_refusal() { return Error(std::string(model::LINK_MESSAGE)); }

// Everything of open_checkpoint that touches the disk; runs on the blocking pool.
Result<OpenedCheckpoint> open_on_disk(const std::filesystem::path& path, std::uint64_t allowance,
                                      const runtime::CancellationToken& job) {
  const auto parent = path.parent_path();
  if (parent.empty()) return fail(std::string(MISSING_CHECKPOINT_DIR));
  auto folder = base::stat_no_follow(parent);
  if (!folder) return std::unexpected(folder.error());
  if (S_ISLNK(folder->st_mode)) return std::unexpected(link_refusal());

  auto opened = base::open_no_follow(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  const bool created = opened.has_value();
  if (!opened && opened.error().code == EEXIST) opened = base::open_no_follow(path, O_RDWR);
  // A job cancelled while this open waited for the pool has had its files deleted already, so a
  // checkpoint made now would be left behind for good.
  if (created && job.is_cancelled()) {
    ::unlink(path.c_str());
    return fail(std::string(files::TRANSFER_CANCELLED));
  }
  if (!opened) {
    const Error& error = opened.error();
    if (error.code == EISDIR) return fail(std::string(INVALID_CHECKPOINT));
    if (base::is_link_or_special(error)) return std::unexpected(link_refusal());
    return std::unexpected(error);
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return std::unexpected(Error::system(errno, "fstat"));
  if (S_ISLNK(st.st_mode)) return std::unexpected(link_refusal());
  if (S_ISDIR(st.st_mode)) return fail(std::string(INVALID_CHECKPOINT));
  if (!S_ISREG(st.st_mode)) return std::unexpected(link_refusal());
  if (Status single = files::refuse_hard_link(opened->get()); !single) return std::unexpected(single.error());

  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t records = length / CHECKPOINT_RECORD;
  const std::uint64_t resume_offset = records * CHECKPOINT_DATA;
  if (resume_offset > allowance) return fail(std::string(CHECKPOINT_EXCEEDS_OFFER));
  const std::uint64_t whole = record_place(records);
  if (whole != length && ::ftruncate(opened->get(), static_cast<off_t>(whole)) != 0) {
    return std::unexpected(Error::system(errno, "truncate checkpoint"));
  }
  if (::lseek(opened->get(), 0, SEEK_SET) < 0) return std::unexpected(Error::system(errno, "seek checkpoint"));

  OpenedCheckpoint checkpoint;
  checkpoint.file = std::make_shared<base::FileHandle>(std::move(*opened));
  checkpoint.resume_offset = resume_offset;
  checkpoint.allowance = allowance;
  return checkpoint;
}

// The number of stored records, from the first, whose tags match. A read failure is the result.
runtime::Task<Result<std::uint64_t>> verified_records(const OpenedCheckpoint& checkpoint) {
  detail::CheckedRuns runs(checkpoint, checkpoint.resume_offset / CHECKPOINT_DATA, detail::OPEN_RUNS_AHEAD);
  std::uint64_t passed = 0;
  while (!runs.done()) {
    auto run = co_await runs.next();
    if (!run) co_return std::unexpected(std::move(run.error()));
    passed += run->passed;
    if (!run->whole()) break;
  }
  co_return passed;
}

// Cuts the checkpoint after its first `records` records, when it holds more: the data from a
// record that fails its check on is received again.
runtime::Task<Status> cut_records(OpenedCheckpoint& checkpoint, std::uint64_t records) {
  if (records * CHECKPOINT_DATA >= checkpoint.resume_offset) co_return Status{};
  auto job = [file = checkpoint.file, records]() -> Status {
    if (::ftruncate(file->get(), static_cast<off_t>(record_place(records))) != 0) {
      return std::unexpected(Error::system(errno, "truncate checkpoint"));
    }
    return {};
  };
  if (Status cut = co_await runtime::spawn_blocking(std::move(job)); !cut) co_return cut;
  checkpoint.resume_offset = records * CHECKPOINT_DATA;
  co_return Status{};
}

}  // namespace

crypto::SecretKey checkpoint_key(const crypto::KeyPair& identity, std::string_view job_id) {
  const crypto::SecretKey base_key = crypto::blake3_derive_key32(CHECKPOINT_CONTEXT, identity.secret.view());
  const auto digest = crypto::Blake3Hasher::new_keyed(base_key.view()).update(as_bytes(job_id)).finalize32();
  crypto::SecretKey key(digest);
  auto wiped = digest;
  crypto::wipe(wiped);
  return key;
}

CheckpointTag checkpoint_tag(const crypto::SecretKey& key, std::uint64_t offset, ByteView data) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(offset >> (8 * i));
  return crypto::Blake3Hasher::new_keyed(key.view()).update(ByteView(le, 8)).update(data).finalize32();
}

std::uint64_t checkpoint_allowance(const files::Manifest& manifest) {
  const files::ManifestTotals totals = manifest_totals(manifest);
  const std::uint64_t size = totals.bytes;
  bool has_folder = false;
  for (const auto& entry : manifest.entries) has_folder = has_folder || entry.is_folder();
  if (!has_folder) {
    const std::uint64_t blocks = size / 262'144 + (size % 262'144 != 0 ? 1 : 0);
    return add_sat(add_sat(size, mul_sat(36, totals.files)), mul_sat(4, blocks));
  }
  const std::uint64_t entries = manifest.entries.size();
  return add_sat(add_sat(add_sat(size, size / 10), mul_sat(512, entries)), 12'582'912);
}

runtime::Task<CheckpointFile> hold_checkpoint(const std::filesystem::path& data_dir, std::string_view job_id) {
  auto job = [path = model::part_path(data_dir, job_id)]() -> CheckpointFile {
    auto file = base::open_no_follow(path, O_RDONLY);
    return file ? std::make_shared<base::FileHandle>(std::move(*file)) : nullptr;
  };
  auto held = co_await runtime::spawn_blocking(std::move(job));
  co_return held ? std::move(*held) : nullptr;
}

runtime::Task<Result<OpenedCheckpoint>> open_checkpoint(const model::Core& core, std::string_view job_id,
                                                        const files::Manifest& manifest,
                                                        runtime::CancellationToken job_token) {
  auto path = model::part_path(core.data_dir, job_id);
  const std::uint64_t allowance = checkpoint_allowance(manifest);
  // Jobs are named before they are awaited: GCC 12 destroys a temporary lambda's captures twice
  // inside a co_await expression.
  auto job = [path = std::move(path), allowance, token = std::move(job_token)]() {
    return open_on_disk(path, allowance, token);
  };
  auto opened = co_await runtime::spawn_blocking(std::move(job));
  if (!opened) co_return opened;
  opened->key = checkpoint_key(core.identity, job_id);
  auto verified = co_await verified_records(*opened);
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  if (Status cut = co_await cut_records(*opened, *verified); !cut) co_return std::unexpected(std::move(cut.error()));
  co_return opened;
}

namespace detail {

CheckedRuns::CheckedRuns(const OpenedCheckpoint& checkpoint, std::uint64_t records, std::size_t runs_ahead)
    : file_(checkpoint.file), key_(checkpoint.key), records_(records), runs_ahead_(runs_ahead) {}

runtime::Task<Result<CheckedRun>> CheckedRuns::next() {
  const auto executor = co_await asio::this_coro::executor;
  while (queued_ < records_ && ahead_.size() < runs_ahead_) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(records_ - queued_, RUN_RECORDS));
    auto job = [file = file_, key = key_, first = queued_, count, buffers = buffers_] {
      return check_run(file->get(), key, first, count, buffers);
    };
    ahead_.spawn(executor, runtime::spawn_blocking(std::move(job)));
    queued_ += count;
  }
  auto run = co_await ahead_.next();
  if (!run) co_return std::unexpected(std::move(run.error()));
  handed_ += run->records;
  co_return std::move(*run);
}

RecordBuffer RecordBuffers::take() const {
  std::unique_ptr<Bytes> buffer;
  {
    std::lock_guard lock(free_->mutex);
    if (!free_->buffers.empty()) {
      buffer = std::move(free_->buffers.back());
      free_->buffers.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<Bytes>(size_);
  return {buffer.release(), [free = free_](Bytes* given_back) {
            std::unique_ptr<Bytes> kept(given_back);
            std::lock_guard lock(free->mutex);
            if (free->buffers.size() < MAX_FREE) free->buffers.push_back(std::move(kept));
          }};
}

struct RecordLane::State {
  struct Queued {
    std::uint64_t index = 0;
    RecordBuffer buffer;
  };
  std::shared_ptr<base::FileHandle> file;
  crypto::SecretKey key;
  std::mutex mutex;
  std::deque<Queued> queued;
  std::uint64_t stored = 0;  // the records before this one are in the file
  bool running = false;      // the lane's job is queued or running
  std::optional<Error> failure;
  runtime::Notify changed;  // the spool's wait, woken after each run of records and at the end
};

namespace {

// Tags the records of `run`, consecutive from its first, and writes them in one call. The kernel
// writes them back when it sees fit: a checkpoint is the means of resuming, not a copy that must
// survive a power cut, and most are deleted with their finished transfer while still in the page
// cache, never reaching the disk. Records that were lost with the cache are missing or fail their
// tags when the file is opened again, and are received again from there. Writing each back as it
// was stored, and waiting for them all at the stream's end, made the disk write every byte twice:
// here about the disk's whole speed beside a 1 GiB transfer, which then waited for it.
Status write_run(int fd, const crypto::SecretKey& key, std::span<const RecordLane::State::Queued> run) {
  std::vector<ByteView> records;
  records.reserve(run.size());
  for (const auto& [index, buffer] : run) {
    const CheckpointTag tag = checkpoint_tag(key, index * CHECKPOINT_DATA, ByteView(buffer->data(), CHECKPOINT_DATA));
    std::copy(tag.begin(), tag.end(), buffer->begin() + CHECKPOINT_DATA);
    records.emplace_back(*buffer);
  }
  const std::uint64_t first = record_place(run.front().index);
  auto written = base::write_all_at(fd, std::span<const ByteView>(records), first);
  if (!written) return std::unexpected(Error::system(written.error().code, "write checkpoint"));
  return {};
}

// The records queued at the front, consecutive, RUN_RECORDS at most; none once the queue is
// empty or a store failed, and the lane's job then ends. Under the state's mutex.
std::vector<RecordLane::State::Queued> take_run(RecordLane::State& state) {
  std::vector<RecordLane::State::Queued> run;
  if (state.failure) state.queued.clear();
  while (!state.queued.empty() && run.size() < RUN_RECORDS &&
         (run.empty() || state.queued.front().index == run.back().index + 1)) {
    run.push_back(std::move(state.queued.front()));
    state.queued.pop_front();
  }
  if (run.empty()) state.running = false;
  return run;
}

// On a pool thread: stores the queued records, run by run, until none is left.
void drain_lane(RecordLane::State& state) {
  for (;;) {
    std::vector<RecordLane::State::Queued> run;
    {
      std::lock_guard lock(state.mutex);
      run = take_run(state);
    }
    if (run.empty()) break;
    Status written = write_run(state.file->get(), state.key, run);
    const std::uint64_t next = run.back().index + 1;
    run.clear();  // the buffers go back before the spool wakes to take them
    {
      std::lock_guard lock(state.mutex);
      if (written) {
        state.stored = next;
      } else {
        state.failure = written.error().wrapped(std::string(files::WRITE_FAILED));
      }
    }
    state.changed.notify_one();
  }
  state.changed.notify_one();
}

runtime::Task<void> run_lane(std::shared_ptr<RecordLane::State> state) {
  auto job = [state] { drain_lane(*state); };
  Status ran = co_await runtime::spawn_blocking(std::move(job));
  if (ran) co_return;
  // A job that could not run (the runtime is stopping) must not leave the spool waiting.
  {
    std::lock_guard lock(state->mutex);
    state->running = false;
    state->queued.clear();
    if (!state->failure) state->failure = ran.error().wrapped(std::string(files::WRITE_FAILED));
  }
  state->changed.notify_one();
}

}  // namespace

RecordLane::RecordLane(runtime::Executor executor, const OpenedCheckpoint& checkpoint)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  state_->file = checkpoint.file;
  state_->key = checkpoint.key;
  state_->stored = checkpoint.resume_offset / CHECKPOINT_DATA;
}

void RecordLane::store(std::uint64_t index, RecordBuffer buffer) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queued.push_back({index, std::move(buffer)});
    if (state_->running) return;
    state_->running = true;
  }
  runtime::spawn_detached(executor_, run_lane(state_));
}

bool RecordLane::settled(std::uint64_t index) const {
  std::lock_guard lock(state_->mutex);
  return index < state_->stored || state_->failure;
}

runtime::Task<Status> RecordLane::stored(std::uint64_t index) {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->failure) co_return std::unexpected(*state_->failure);
      if (index < state_->stored) co_return Status{};
    }
    co_await state_->changed.notified();
  }
}

runtime::Task<void> RecordLane::idle() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->running) co_return;
    }
    co_await state_->changed.notified();
  }
}

runtime::Task<Status> forward_pieces(std::deque<LivePiece>& waiting, RecordLane& lane, LiveSender& saver,
                                     std::size_t keep) {
  while (!waiting.empty()) {
    LivePiece& front = waiting.front();
    if (front.completes) {
      if (!lane.settled(*front.completes) && waiting.size() <= keep) break;
      if (Status stored = co_await lane.stored(*front.completes); !stored) co_return stored;
      front.completes.reset();
    }
    if (Status sent = co_await saver.send(std::move(front.bytes)); !sent) co_return sent;
    waiting.pop_front();
  }
  co_return Status{};
}

}  // namespace detail

runtime::Task<Status> LiveSource::read_exact(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    if (rest_.size == 0) {
      auto next = co_await live_.recv();
      if (!next) co_return std::unexpected(Error("unexpected end of stream", ErrorKind::Closed));
      rest_ = std::move(*next);
      continue;
    }
    const std::size_t n = std::min(rest_.size, into.size() - done);
    std::copy_n(rest_.bytes().data(), n, into.data() + done);
    done += n;
    rest_.start += n;
    rest_.size -= n;
    if (rest_.size == 0) rest_.buffer.reset();  // its record buffer goes back for the spool
  }
  co_return Status{};
}

ReplaySource::ReplaySource(const OpenedCheckpoint& checkpoint, files::ByteSource& live)
    : runs_(checkpoint, checkpoint.resume_offset / CHECKPOINT_DATA), live_(live) {}

runtime::Task<Status> ReplaySource::read_exact(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    if (run_ && record_ < run_->passed) {
      const ByteView data = run_->data(record_).subspan(read_);
      const std::size_t n = std::min(data.size(), into.size() - done);
      std::copy_n(data.data(), n, into.data() + done);
      done += n;
      read_ += n;
      if (read_ == CHECKPOINT_DATA) {
        ++record_;
        read_ = 0;
      }
      continue;
    }
    if (failure_) co_return std::unexpected(*failure_);
    if (run_ && !run_->whole()) {
      failure_ = Error(std::string(CHECKPOINT_UNVERIFIED));
      co_return std::unexpected(*failure_);
    }
    run_.reset();
    if (runs_.done()) co_return co_await live_.read_exact(into.subspan(done));
    auto next = co_await runs_.next();
    if (!next) {
      failure_ = std::move(next.error());
      co_return std::unexpected(*failure_);
    }
    run_ = std::move(*next);
    record_ = 0;
  }
  co_return Status{};
}

}  // namespace ostrel::net
