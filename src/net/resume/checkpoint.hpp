#pragma once
// Checkpoints of reliable incoming transfers: "<id>.part" in the folder "transfers", next to the
// transfer's record file. The file has no header; it is a run of 131,104-byte records, record k
// holding the data-stream bytes from k × 131,072 on followed by a 32-byte keyed BLAKE3 tag over
// the record's stream offset (u64 little-endian) and its data. The key is derived from the
// identity and the job id and never stored, so a record proves that this installation wrote it
// for this transfer and that it is unchanged. Only whole records are stored; a torn last record,
// and everything from the first record that fails its check, is cut off when the file is opened
// again.
//
// open_checkpoint opens (or creates) and checks the file and tells where the sender resumes;
// ReplaySource feeds the stored records to the saver again, checking each once more, and then
// what spool_records stores and forwards of the live data. All are used by the one task that
// receives the transfer; their file work runs on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/this_coro.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "crypto/blake3.hpp"
#include "crypto/secure.hpp"
#include "files/byte_source.hpp"
#include "files/manifest.hpp"
#include "rate/rate.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::model {
class Core;
}
namespace ostrel::crypto {
struct KeyPair;
}

namespace ostrel::net {

inline constexpr std::size_t CHECKPOINT_DATA = 131'072;
inline constexpr std::size_t CHECKPOINT_TAG = 32;
inline constexpr std::size_t CHECKPOINT_RECORD = CHECKPOINT_DATA + CHECKPOINT_TAG;  // 131,104

// The key-derivation context of checkpoint keys. Changing it makes every stored checkpoint fail
// its verification.
inline constexpr std::string_view CHECKPOINT_CONTEXT = "ostrel-desktop transfer-checkpoint-1";
static_assert(CHECKPOINT_CONTEXT.size() == 36);

inline constexpr std::string_view MISSING_CHECKPOINT_DIR = "Missing checkpoint directory.";
inline constexpr std::string_view INVALID_CHECKPOINT = "Invalid transfer checkpoint.";
inline constexpr std::string_view CHECKPOINT_EXCEEDS_OFFER = "Checkpoint exceeds the offer.";
inline constexpr std::string_view CHECKPOINT_UNVERIFIED = "The saved transfer didn't pass verification.";
inline constexpr std::string_view TRANSFER_EXCEEDS_OFFER = "Transfer exceeds the offer.";

using CheckpointTag = crypto::Blake3Digest;

// The key of one transfer's checkpoint: keyed BLAKE3, keyed with the identity's derived
// checkpoint key, over the job's local id.
crypto::SecretKey checkpoint_key(const crypto::KeyPair& identity, std::string_view job_id);

// The tag of the record at stream offset `offset`; `data` is its 131,072 data bytes.
CheckpointTag checkpoint_tag(const crypto::SecretKey& key, std::uint64_t offset, ByteView data);

// The most stream bytes an offer of `manifest` may bring (saturating): without folders the
// file bytes plus 36 per file and 4 per started 256 KiB; with a folder the bytes plus a tenth,
// 512 per entry and 12 MiB.
std::uint64_t checkpoint_allowance(const files::Manifest& manifest);

// An open, checked checkpoint file and what was learnt from it.
struct OpenedCheckpoint {
  // Shared with the blocking jobs that read and write it, so a spool that is stopped while a job
  // runs never leaves that job with a closed descriptor.
  std::shared_ptr<base::FileHandle> file;
  crypto::SecretKey key;
  std::uint64_t resume_offset = 0;  // stream bytes held in whole records
  std::uint64_t allowance = 0;
};

// A checkpoint's open file, kept open until its job has ended and then let go of with
// runtime::release_on_pool: removing the name of a file that is still open is quick, while the
// last close frees the file's blocks and cached pages (about a tenth of a second for half a
// gigabyte), which would otherwise happen when the job's record files are deleted, under
// Core's lock.
using CheckpointFile = std::shared_ptr<base::FileHandle>;

// Opens job `job_id`'s checkpoint, for nothing but keeping it open while a job without a running
// receive (a paused one) ends; null when there is none or it can't be opened.
runtime::Task<CheckpointFile> hold_checkpoint(const std::filesystem::path& data_dir, std::string_view job_id);

// Opens or creates part_path(data directory, `job_id`) for reading and writing and checks it:
// "Missing checkpoint directory.", LINK_MESSAGE for a "transfers" folder or a checkpoint that is
// a link (or a special file), "Invalid transfer checkpoint." for a folder, refuse_hard_link's
// message, "Checkpoint exceeds the offer." when the whole records hold more than the allowance
// (the file is left as it was). A torn last record is cut off, and so is everything from the first
// record whose tag does not match: the sender resumes there, so one damaged record costs the
// data from it on instead of the whole transfer. A checkpoint that this open
// creates once `job_token` (the job's) is cancelled is removed again: "Transfer cancelled.".
runtime::Task<Result<OpenedCheckpoint>> open_checkpoint(const model::Core& core, std::string_view job_id,
                                                        const files::Manifest& manifest,
                                                        runtime::CancellationToken job_token);

namespace detail {

// The record buffer of a spool: 131,072 data bytes then room for the tag.
using RecordBuffer = std::shared_ptr<Bytes>;

// Buffers of one size (by default a record's: 131,072 data bytes then room for the tag), taken
// again once the store and the forwarding, or the replay, are done with them: a fresh one of this
// size is mapped anew by the allocator and faulted in page by page.
class RecordBuffers {
 public:
  explicit RecordBuffers(std::size_t size = CHECKPOINT_RECORD) : size_(size) {}
  RecordBuffer take() const;

 private:
  // As many as a spool has in use at once: those the saver is behind (LIVE_QUEUE at most), those
  // waiting for their stores and the one being filled.
  static constexpr std::size_t MAX_FREE = 48;
  struct FreeList {
    std::mutex mutex;
    std::vector<std::unique_ptr<Bytes>> buffers;
  };
  std::size_t size_;
  std::shared_ptr<FreeList> free_ = std::make_shared<FreeList>();
};

// Stored records are read and checked in runs: one read and one trip to the blocking pool for
// RUN_RECORDS of them (2 MiB), a few runs at once. Record by record, the trips to the pool and
// the hand-offs between threads took longer than the reading and the hashing. The replay needs
// only to keep ahead of the saver; the check at the open holds up the sender's answer, so it
// keeps more pool threads busy (900 MiB took 145-205 ms four runs at a time).
inline constexpr std::size_t RUN_RECORDS = 16;
inline constexpr std::size_t RUNS_AHEAD = 4;
inline constexpr std::size_t OPEN_RUNS_AHEAD = 12;

// A run of stored records as read, tags included, and how many of them, from its first, passed
// their check.
struct CheckedRun {
  RecordBuffer stored;
  std::size_t records = 0;
  std::size_t passed = 0;
  bool whole() const { return passed == records; }
  ByteView data(std::size_t record) const {
    return ByteView(stored->data() + record * CHECKPOINT_RECORD, CHECKPOINT_DATA);
  }
};

// The first `records` stored records of a checkpoint, read and checked a few runs ahead on the
// blocking pool and handed out in order. Each job owns its buffer and shares the file, so one
// still running when the reader is dropped touches nothing of its owner's.
class CheckedRuns {
 public:
  CheckedRuns(const OpenedCheckpoint& checkpoint, std::uint64_t records, std::size_t runs_ahead = RUNS_AHEAD);
  bool done() const { return handed_ == records_; }
  // The next run; a failed read is the result. Not to be called once done().
  runtime::Task<Result<CheckedRun>> next();

 private:
  std::shared_ptr<base::FileHandle> file_;
  crypto::SecretKey key_;
  std::uint64_t records_;
  std::size_t runs_ahead_;
  std::uint64_t queued_ = 0;  // records handed to jobs
  std::uint64_t handed_ = 0;  // records handed out
  RecordBuffers buffers_{RUN_RECORDS * CHECKPOINT_RECORD};
  runtime::TaskQueue<Result<CheckedRun>> ahead_;
};

// The stores of one spool's records, in order, by one pool job at a time: it takes the records
// queued so far (RUN_RECORDS at most), tags each, writes them with one pwritev, then takes the
// next ones, and ends when none is queued. Stores made as jobs of their own wrote the one file at
// once from several pool threads, which the kernel serialises on the file's inode lock: they
// spent a tenth of the receiver's time spinning on it. A failed store is files::WRITE_FAILED with
// the system's error behind it, and no record after it is written, so the stored records stay one
// run from the first. The lane's state is shared with its job, which holds what it uses and may
// run on while the spool ends.
class RecordLane {
 public:
  RecordLane(runtime::Executor executor, const OpenedCheckpoint& checkpoint);
  // Queues `buffer`, filled with a record's data, as record `index`, the one after the record
  // queued before (the first: the one at the resume offset).
  void store(std::uint64_t index, RecordBuffer buffer);
  // Whether the store of record `index` has ended, or a store has failed.
  bool settled(std::uint64_t index) const;
  // Waits until record `index` is stored; a failed store is the result.
  runtime::Task<Status> stored(std::uint64_t index);
  // Waits until the lane's job has ended, whatever its result: a failing spool leaves no write
  // to its file behind.
  runtime::Task<void> idle();

  struct State;  // detail

 private:
  runtime::Executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace detail

// Live bytes handed from the spool to the saver: `size` bytes of `buffer` from `start`, which the
// spool no longer changes (it reads on into the rest of the buffer). The saver copies them once,
// out of the buffer the live stream was read into: a byte pipe between the two copied each byte
// twice more, on the thread that serves the connection.
struct LiveBytes {
  detail::RecordBuffer buffer;
  std::size_t start = 0;
  std::size_t size = 0;
  ByteView bytes() const { return ByteView(buffer->data() + start, size); }
};
using LiveSender = runtime::BoundedSender<LiveBytes>;
using LiveReceiver = runtime::BoundedReceiver<LiveBytes>;
// The pieces the saver may be behind the spool, each at most a record's data: 4 MiB at most.
inline constexpr std::size_t LIVE_QUEUE = 32;

// The live bytes as the saver reads them; the channel's end before `into` is full is kind Closed
// "unexpected end of stream", as from a pipe.
class LiveSource final : public files::ByteSource {
 public:
  explicit LiveSource(LiveReceiver& live) : live_(live) {}
  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) override;

 private:
  LiveReceiver& live_;
  LiveBytes rest_;  // what is left of the piece being read
};

namespace detail {

// Live bytes on their way to the saver, and when they complete a record, that record's index:
// they wait for its store.
struct LivePiece {
  LiveBytes bytes;
  std::optional<std::uint64_t> completes;
};
// How many pieces the reading of the live stream may be ahead of the saver: records are stored on
// the blocking pool while the next ones are read.
inline constexpr std::size_t PIECES_AHEAD = 8;

// Hands the pieces at the front of `waiting` to `saver`, in order, each once the store of the
// record it completes has ended: those whose store has ended, and more, waiting for their stores,
// until at most `keep` are left. A failed store or hand-over is the result.
runtime::Task<Status> forward_pieces(std::deque<LivePiece>& waiting, RecordLane& lane, LiveSender& saver,
                                     std::size_t keep);

// Some bytes from the live stream into `into`, recorded by the meter; 0 at the end of the stream.
// Works with a stream half that reads with `read` (a peer stream) or `read_some` (a pipe).
template <class Reader>
runtime::Task<Result<std::size_t>> read_metered(rate::MeteredReader<Reader>& reader, std::span<std::uint8_t> into) {
  Result<std::size_t> got;
  if constexpr (requires { reader.inner().read(into); }) {
    got = co_await reader.inner().read(into);
  } else {
    got = co_await reader.inner().read_some(into);
  }
  if (got && *got > 0) reader.meter().record(*got);
  co_return got;
}

}  // namespace detail

// What the saver reads on a resume: the data of the stored records before the resume offset,
// each record checked again on its way ("The saved transfer didn't pass verification."; the data
// of the records before it is read first), then `live`, what spool_records hands on. The
// replayed bytes go to the saver straight from the buffers they were read into.
class ReplaySource final : public files::ByteSource {
 public:
  ReplaySource(const OpenedCheckpoint& checkpoint, files::ByteSource& live);
  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) override;
  // Why the replay failed, once it did: a failed read or a record that did not pass its check.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  detail::CheckedRuns runs_;
  files::ByteSource& live_;
  std::optional<detail::CheckedRun> run_;
  std::size_t record_ = 0;  // the record of run_ being read
  std::size_t read_ = 0;    // the bytes of its data read so far
  std::optional<Error> failure_;
};

// Reads the live stream from the resume offset on, while ReplaySource hands the stored records
// to the saver: every byte goes on to `saver` as soon as it arrives, every full 131,072 bytes are
// stored as a record first, and a stream that goes past the allowance fails with "Transfer
// exceeds the offer.". At the end of the live stream, once every record is written to the file,
// `saver` is closed; a partial last record is not stored. Read and write failures are the result.
template <class Reader>
runtime::Task<Status> spool_records(OpenedCheckpoint& checkpoint, rate::MeteredReader<Reader>& live,
                                    LiveSender& saver) {
  // The stream is read on while the records filled so far are stored; each record's last bytes
  // reach the saver after its store, and every byte in order.
  detail::RecordLane lane(co_await asio::this_coro::executor, checkpoint);
  const detail::RecordBuffers buffers;
  std::deque<detail::LivePiece> waiting;
  auto buffer = buffers.take();
  std::uint64_t offset = checkpoint.resume_offset;
  std::size_t fill = 0;
  Status result;
  for (;;) {
    auto got = co_await detail::read_metered(
        live, std::span<std::uint8_t>(buffer->data() + fill, CHECKPOINT_DATA - fill));
    if (!got) {
      result = std::unexpected(got.error());
      break;
    }
    const std::size_t n = *got;
    if (n == 0) {
      // Every record is in the file (see write_run) before the saver sees the end.
      result = co_await detail::forward_pieces(waiting, lane, saver, 0);
      if (result) saver.close();
      break;
    }
    if (n > checkpoint.allowance - offset - fill) {
      result = fail(std::string(TRANSFER_EXCEEDS_OFFER));
      break;
    }
    detail::LivePiece piece{LiveBytes{buffer, fill, n}, std::nullopt};
    fill += n;
    if (fill == CHECKPOINT_DATA) {
      piece.completes = offset / CHECKPOINT_DATA;
      lane.store(*piece.completes, buffer);
      offset += CHECKPOINT_DATA;
      buffer = buffers.take();
      fill = 0;
    }
    waiting.push_back(std::move(piece));
    result = co_await detail::forward_pieces(waiting, lane, saver, detail::PIECES_AHEAD);
    if (!result) break;
  }
  co_await lane.idle();
  co_return result;
}

}  // namespace ostrel::net
