#include "net/reliable/data_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/this_coro.hpp>

#include "base/bytes.hpp"
#include "base/fs.hpp"
#include "crypto/blake3.hpp"
#include "crypto/blake3_pieces.hpp"
#include "files/blocks/codec.hpp"
#include "files/pack/pack_folder.hpp"
#include "files/send_list.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::net::reliable {

namespace {

// Blocks of a file read (and compressed) ahead of the one being written. Compression is the
// costly part, so the window is deep enough to keep several pool threads busy, with some queued
// so that a thread finishing a short job never waits on the writer. More while a resumed stream
// is still being dropped, as nothing waits on the connection then and only the pool's threads
// bound the pace.
constexpr std::size_t READ_AHEAD = 12;
constexpr std::size_t SKIP_AHEAD = 32;

// Uncompressed, a read job takes a whole plain piece: three of them are as many bytes ahead as the
// compressed window.
constexpr std::size_t PLAIN_READ_AHEAD = 3;

// Writes below this size are gathered into one write to the sink: a run of small files is then a
// few writes to the stream instead of three or four per file.
constexpr std::size_t GATHER = 65'536;

// Drops the first `skip` bytes of everything written through it, and gathers small writes;
// flush() hands on what is gathered.
class SkipWriter {
 public:
  SkipWriter(DataSink& sink, std::uint64_t skip) : sink_(sink), skip_(skip) {}

  runtime::Task<Status> write(ByteView data) {
    data = skipped(data);
    if (data.empty()) co_return Status{};
    if (gathered_.size() + data.size() > GATHER) {
      if (Status flushed = co_await flush(); !flushed) co_return flushed;
    }
    if (data.size() >= GATHER) co_return co_await sink_.write_all(data);
    gathered_.insert(gathered_.end(), data.begin(), data.end());
    co_return Status{};
  }
  // A large write of bytes that `owner` keeps: handed on without a copy.
  runtime::Task<Status> write_shared(ByteView data, std::shared_ptr<const void> owner) {
    data = skipped(data);
    if (data.size() < GATHER) co_return co_await write(data);
    if (Status flushed = co_await flush(); !flushed) co_return flushed;
    co_return co_await sink_.write_shared(data, std::move(owner));
  }
  runtime::Task<Status> flush() {
    if (gathered_.empty()) co_return Status{};
    Status written = co_await sink_.write_all(gathered_);
    gathered_.clear();
    co_return written;
  }
  runtime::Task<Status> write_u32(std::uint32_t value) {
    const auto bytes = big_endian_bytes(value);
    co_return co_await write(ByteView(bytes));
  }
  runtime::Task<Status> write_u64(std::uint64_t value) {
    const auto bytes = big_endian_bytes(value);
    co_return co_await write(ByteView(bytes));
  }
  bool used_up() const { return skip_ == 0; }
  bool skipping() const { return skip_ > 0; }

 private:
  // What is left of `data` once the bytes still to skip are taken from its front.
  ByteView skipped(ByteView data) {
    const std::uint64_t dropped = std::min<std::uint64_t>(skip_, data.size());
    skip_ -= dropped;
    return data.subspan(static_cast<std::size_t>(dropped));
  }

  DataSink& sink_;
  std::uint64_t skip_;
  Bytes gathered_;
};

// Fills `into` from `fd` at `offset`; a short file fails with SOURCE_CHANGED.
Status read_block(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
  auto read = base::read_full_at(fd, into, offset);
  if (!read) return fail(Error(std::string(SOURCE_CHANGED)).with_cause(read.error().describe()));
  if (*read < into.size()) return fail(Error(std::string(SOURCE_CHANGED)).with_cause("unexpected end of file"));
  return {};
}

// One block read (and compressed) ahead on the blocking pool; uncompressed, one plain piece. The
// job owns its buffers and shares the file, so a job still running after the stream gave up
// touches nothing of the stream's.
using SharedBlock = std::shared_ptr<const Bytes>;
using SharedFile = std::shared_ptr<const base::FileHandle>;

// A compressed transfer frames each block with its length (u32 big-endian). The read job puts the
// length in front of the bytes it read or made, so that the block goes to the stream as one lent
// write: written apart, the 4 bytes were a write of their own, a copy into a chunk of their own
// and one more run of the connection's send loop for every block.
constexpr std::size_t FRAME_HEAD = 4;

struct ReadBlock {
  // The bytes read: compressed, behind FRAME_HEAD bytes that hold the block's length when it
  // travels plain.
  SharedBlock buffer;
  std::size_t from = 0;  // where the bytes read begin in `buffer`
  SharedBlock body;      // the compressed block behind its length, when compressing made it shorter
  // The hashes of the whole hash pieces of the plain bytes (see crypto/blake3_pieces.hpp) but one
  // that ends the file, made by the read job: the file's hash is then shared among the pool's
  // threads, and what is left for the stream's task is to join them. One thread hashing every
  // block in turn held a resumed stream's regeneration of 900 MiB to 320-400 ms.
  std::vector<crypto::Blake3PieceHash> pieces;

  ByteView plain() const { return ByteView(*buffer).subspan(from); }
  std::size_t size() const { return buffer->size() - from; }
  // What goes to the stream: a plain piece, or the block in its framing.
  const SharedBlock& wire() const { return body ? body : buffer; }
};

// Reads start at multiples of these, so every block begins a hash piece.
static_assert(files::BLOCK_SIZE % crypto::BLAKE3_PIECE == 0 && files::PLAIN_PIECE % crypto::BLAKE3_PIECE == 0);

// The hashes of the whole pieces of `block`, read from `offset` of a file of `file_size` bytes,
// but one that ends the file.
std::vector<crypto::Blake3PieceHash> piece_hashes(ByteView block, std::uint64_t offset, std::uint64_t file_size) {
  std::vector<crypto::Blake3PieceHash> pieces;
  for (std::size_t at = 0; at + crypto::BLAKE3_PIECE <= block.size() && offset + at + crypto::BLAKE3_PIECE < file_size;
       at += crypto::BLAKE3_PIECE) {
    pieces.push_back(crypto::blake3_piece(block.subspan(at, crypto::BLAKE3_PIECE), (offset + at) / crypto::BLAKE3_PIECE));
  }
  return pieces;
}

// The buffers that a transfer reads its files into, taken again once the stream and the hasher
// have let go of them. A new buffer costs a zero fill, and often a page fault every 4 KiB: as
// much memory traffic again as the read itself. Copies share one free list, which lives as long
// as any of its buffers.
class PieceBuffers {
 public:
  // A buffer of `size` bytes whose content is left over from earlier reads.
  std::shared_ptr<Bytes> take(std::size_t size) const {
    std::unique_ptr<Bytes> buffer;
    {
      std::lock_guard lock(free_->mutex);
      if (!free_->buffers.empty()) {
        buffer = std::move(free_->buffers.back());
        free_->buffers.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<Bytes>();
    buffer->resize(size);  // fills only what lies past its last size, as after a file's first or last piece
    return {buffer.release(), [free = free_](Bytes* given_back) {
              std::unique_ptr<Bytes> kept(given_back);
              std::lock_guard lock(free->mutex);
              if (free->buffers.size() < MAX_FREE) free->buffers.push_back(std::move(kept));
            }};
  }

 private:
  static constexpr std::size_t MAX_FREE = 16;  // the read-ahead window and the send queue's pieces
  struct FreeList {
    std::mutex mutex;
    std::vector<std::unique_ptr<Bytes>> buffers;
  };
  std::shared_ptr<FreeList> free_ = std::make_shared<FreeList>();
};

void put_frame_head(std::uint8_t* head, std::size_t length) {
  const auto bytes = big_endian_bytes(static_cast<std::uint32_t>(length));
  std::copy(bytes.begin(), bytes.end(), head);
}

// The compressed block behind its length.
SharedBlock framed_body(ByteView body) {
  auto framed = std::make_shared<Bytes>(FRAME_HEAD + body.size());
  put_frame_head(framed->data(), body.size());
  std::copy(body.begin(), body.end(), framed->begin() + FRAME_HEAD);
  return framed;
}

// On the blocking pool: `plain` bytes of `file` (of `file_size` bytes) from `offset`, compressed
// and framed when asked, and its pieces hashed.
Result<ReadBlock> read_and_compress(const base::FileHandle& file, std::uint64_t file_size, std::uint64_t offset,
                                    std::size_t plain, bool compressed, const PieceBuffers& buffers) {
  const std::size_t head = compressed ? FRAME_HEAD : 0;
  auto bytes = buffers.take(head + plain);
  const std::span<std::uint8_t> into = std::span<std::uint8_t>(*bytes).subspan(head);
  if (Status read = read_block(file.get(), offset, into); !read) return std::unexpected(read.error());
  ReadBlock block{bytes, head, nullptr, piece_hashes(ByteView(into), offset, file_size)};
  if (!compressed) return block;
  if (auto body = files::compress_stream_block(ByteView(into))) {
    block.body = framed_body(*body);
  } else {
    put_frame_head(bytes->data(), plain);
  }
  return block;
}

runtime::Task<Result<ReadBlock>> read_ahead(SharedFile file, std::uint64_t file_size, std::uint64_t offset,
                                            std::size_t plain, bool compressed, PieceBuffers buffers) {
  auto job = [file = std::move(file), file_size, offset, plain, compressed, buffers = std::move(buffers)] {
    return read_and_compress(*file, file_size, offset, plain, compressed, buffers);
  };
  auto done = co_await runtime::spawn_blocking(std::move(job));
  co_return done;
}

// A file opened, with its first block read (and compressed). A file of one block is hashed in the
// same job, so that it costs a single trip to the pool.
struct OpenedFile {
  SharedFile file;
  ReadBlock first;  // no bytes for an empty file
  std::optional<crypto::Blake3Digest> digest;  // set when the first block is the whole file
};

Result<OpenedFile> open_and_read(const files::Source& source, std::uint64_t size, bool compressed,
                                 const PieceBuffers& buffers) {
  auto opened = files::open_source_file(source.path, size, source.modified);
  if (!opened) return std::unexpected(opened.error());
  auto file = std::make_shared<const base::FileHandle>(std::move(*opened));
  const auto plain = static_cast<std::size_t>(std::min<std::uint64_t>(size, files::BLOCK_SIZE));
  auto first = read_and_compress(*file, size, 0, plain, compressed, buffers);
  if (!first) return std::unexpected(first.error());
  OpenedFile out{std::move(file), std::move(*first), std::nullopt};
  // A file of one block has no piece hashed: the whole block is its end.
  if (plain == size) out.digest = crypto::blake3_hash(out.first.plain());
  return out;
}

// A hash made on a task of its own from the blocks handed to it in order: the chunks of a folder's
// archive, whose sizes follow no piece. The hashing runs on the pool, one job for each run of
// blocks waiting, so that the executor thread spends its time on the connection; the job goes
// ahead of the queued reads, which with compression keep every pool thread busy, so that the hash
// keeps pace with the writer.
runtime::Task<Result<crypto::Blake3Digest>> hash_blocks(runtime::BoundedReceiver<SharedBlock> blocks) {
  auto hasher = std::make_shared<crypto::Blake3Hasher>();
  while (auto block = co_await blocks.recv()) {
    std::vector<SharedBlock> run{std::move(*block)};
    while (auto more = blocks.try_recv()) run.push_back(std::move(*more));
    auto job = [hasher, run = std::move(run)] {
      for (const SharedBlock& b : run) hasher->update(ByteView(*b));
    };
    if (Status hashed = co_await runtime::spawn_blocking_ahead(std::move(job)); !hashed) {
      co_return std::unexpected(hashed.error());
    }
  }
  co_return hasher->finalize32();
}

Status check_unchanged(int fd, std::uint64_t bytes, const std::optional<files::FileTime>& modified) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::system(errno, "fstat"));
  if (static_cast<std::uint64_t>(st.st_size) != bytes || files::modified_time(st) != modified) {
    return fail(std::string(FILE_CHANGED));
  }
  return {};
}

// Writes one block in the stream's framing, which the read job made.
runtime::Task<Status> write_block(SkipWriter& out, const ReadBlock& block) {
  const SharedBlock& wire = block.wire();
  co_return co_await out.write_shared(ByteView(*wire), wire);
}

// The digest of a file whose pieces were joined in `joiner`, `end` holding its last bytes, on the
// pool.
runtime::Task<Result<crypto::Blake3Digest>> finish_hash(const crypto::Blake3Joiner& joiner, SharedBlock end,
                                                        std::size_t from) {
  auto job = [joiner, end = std::move(end), from] {
    return joiner.finish(end ? ByteView(*end).subspan(from) : ByteView{});
  };
  co_return co_await runtime::spawn_blocking_ahead(std::move(job));
}

// The rest of a file of more than one block, after its first: read (and hashed in pieces) ahead on
// the pool, written in order. The file's digest.
runtime::Task<Result<crypto::Blake3Digest>> send_blocks(SkipWriter& out, OpenedFile& opened, std::uint64_t size,
                                                        bool compressed, const PieceBuffers& buffers,
                                                        std::uint64_t& progress, files::ProgressReporter& reporter) {
  const auto executor = co_await asio::this_coro::executor;
  crypto::Blake3Joiner joiner;
  SharedBlock end;           // the block that ends the file
  std::size_t end_from = 0;  // where its bytes after its hashed pieces begin
  runtime::TaskQueue<Result<ReadBlock>> ahead;  // blocks in flight, in file order
  std::uint64_t queued = opened.first.size();  // bytes of the file handed to read jobs
  std::optional<ReadBlock> next = std::move(opened.first);
  const std::size_t read_size = files::piece_size(compressed);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t window_size = !compressed ? PLAIN_READ_AHEAD : out.skipping() ? SKIP_AHEAD : READ_AHEAD;
    while (queued < size && ahead.size() < window_size) {
      const auto plain = static_cast<std::size_t>(std::min<std::uint64_t>(size - queued, read_size));
      ahead.spawn(executor, read_ahead(opened.file, size, queued, plain, compressed, buffers));
      queued += plain;
    }
    if (!next) {
      auto read = co_await ahead.next();
      if (!read) co_return std::unexpected(read.error());
      next = std::move(*read);
    }
    const ReadBlock block = std::move(*next);
    next.reset();
    for (const crypto::Blake3PieceHash& piece : block.pieces) joiner.add(piece);
    if (block.pieces.size() * crypto::BLAKE3_PIECE < block.size()) {
      end = block.buffer;
      end_from = block.from + block.pieces.size() * crypto::BLAKE3_PIECE;
    }
    if (Status w = co_await write_block(out, block); !w) co_return std::unexpected(w.error());
    progress += block.size();
    reporter.report(progress);
    left -= block.size();
  }
  co_return co_await finish_hash(joiner, std::move(end), end_from);
}

// A sent file whose size and last-write time are still to be checked before its hash is written.
struct CheckDue {
  SharedFile file;
  std::uint64_t size = 0;
  std::optional<files::FileTime> modified;
};

// What one trip to the pool between two files did: the check of the file just sent, and then
// the opening of the next.
struct BetweenFiles {
  Status checked;
  std::optional<Result<OpenedFile>> next;  // not tried when there is none or the check failed
};

// One pool job per file: the check at the end of the file just sent (after all its blocks were
// written) and the opening of the next file, so that a run of small files is not held up by two
// trips to the pool for each.
// The job owns copies of what it uses, like the read jobs.
runtime::Task<BetweenFiles> between_files(std::optional<CheckDue> due, std::optional<files::Source> next,
                                          std::uint64_t size, bool compressed, PieceBuffers buffers) {
  auto job = [due = std::move(due), next = std::move(next), size, compressed, buffers = std::move(buffers)] {
    BetweenFiles out;
    if (due) out.checked = check_unchanged(due->file->get(), due->size, due->modified);
    if (out.checked && next) out.next = open_and_read(*next, size, compressed, buffers);
    return out;
  };
  auto done = co_await runtime::spawn_blocking(std::move(job));
  if (!done) co_return BetweenFiles{std::unexpected(done.error()), std::nullopt};
  co_return std::move(*done);
}

// Files of one block are read ahead of their turn, a run of consecutive ones in each job, which
// opens, reads, compresses, hashes and (see checked_when_read) checks them in order. A job per
// file cost a trip to the pool and several hand-offs on the executor for each 4 KiB file, and
// under load such a trip took 50 to 250 us. A job takes files up to RUN_BYTES (a 4 KiB file comes
// with 15 others, a file of a block is a job alone, so large blocks still compress in parallel);
// a few jobs are under way at once, bounded by files and bytes read.
constexpr std::size_t FILES_PER_RUN = 16;
constexpr std::uint64_t RUN_BYTES = 65'536;
constexpr std::size_t RUNS_AHEAD = 4;
constexpr std::size_t FILES_AHEAD = RUNS_AHEAD * FILES_PER_RUN;
constexpr std::uint64_t FILES_AHEAD_BYTES = 4u << 20;

// The check at a file's end (see check_unchanged) comes after its block was written. A block
// below GATHER bytes is only gathered by that write and reaches the stream with later writes, after
// the check whenever it is made: for such a file the read job makes the check itself once it has
// read every byte, and a run of small files costs no trip to the pool per file. A larger block
// goes to the stream at once, and its check is a trip of its own after it, made ahead of the
// queued reads. Compressed, the block's write holds its length too.
bool checked_when_read(std::uint64_t size, bool compressed) { return size + (compressed ? FRAME_HEAD : 0) < GATHER; }

struct ReadAhead {
  OpenedFile opened;
  std::optional<Status> checked;  // made by the read job (see checked_when_read)
};

// A file of one block to read ahead: its source and its size in the manifest.
struct SmallRead {
  files::Source source;
  std::uint64_t size = 0;
};

// What one read job gives: a result for each of its files, in order, up to the first that
// failed, which ends it (the files after it are not tried: the stream ends at that failure).
using ReadRun = std::vector<Result<ReadAhead>>;

Result<ReadAhead> read_small_file(const SmallRead& file, bool compressed, const PieceBuffers& buffers) {
  auto opened = open_and_read(file.source, file.size, compressed, buffers);
  if (!opened) return std::unexpected(opened.error());
  ReadAhead out{std::move(*opened), std::nullopt};
  if (checked_when_read(file.size, compressed)) {
    out.checked = check_unchanged(out.opened.file->get(), file.size, file.source.modified);
  }
  return out;
}

runtime::Task<Result<ReadRun>> read_small_run(std::vector<SmallRead> files, bool compressed, PieceBuffers buffers) {
  auto job = [files = std::move(files), compressed, buffers = std::move(buffers)] {
    ReadRun run;
    run.reserve(files.size());
    for (const SmallRead& file : files) {
      run.push_back(read_small_file(file, compressed, buffers));
      if (!run.back()) break;
    }
    return run;
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

// The check at the end of a file read ahead whose read job did not make it.
runtime::Task<Status> check_sent(CheckDue due) {
  auto job = [due = std::move(due)] { return check_unchanged(due.file->get(), due.size, due.modified); };
  co_return co_await runtime::spawn_blocking_ahead(std::move(job));
}

// One file of the manifest, in order, with its source (none once the sources have run out).
struct FileTurn {
  std::uint64_t size = 0;
  const files::Source* source = nullptr;
  bool one_block() const { return source != nullptr && size <= files::BLOCK_SIZE; }
};

runtime::Task<Status> send_entries(SkipWriter& out, const files::Prepared& prepared, bool compressed,
                                   files::ProgressReporter& reporter) {
  std::vector<FileTurn> turns;
  std::size_t next_source = 0;
  for (const auto& entry : prepared.manifest.entries) {
    if (!entry.is_file()) continue;
    const files::Source* source = next_source < prepared.sources.size() ? &prepared.sources[next_source++] : nullptr;
    turns.push_back({*entry.bytes, source});
  }
  const auto executor = co_await asio::this_coro::executor;
  std::uint64_t progress = 0;
  const PieceBuffers buffers;
  runtime::TaskQueue<Result<ReadRun>> ahead;  // runs of the turns [i, queued) not yet in `ready`
  std::deque<Result<ReadAhead>> ready;        // the first of those turns, from runs that ended
  std::size_t queued = 0;
  std::uint64_t ahead_bytes = 0;
  std::optional<CheckDue> due;                      // a larger file sent last, checked before its hash
  std::optional<crypto::Blake3Digest> due_digest;  // the hash of the file sent last, still to write
  // The file sent last: its check if it is still due, then its hash.
  auto end_file = [&](std::optional<files::Source> next, std::uint64_t size) -> runtime::Task<BetweenFiles> {
    BetweenFiles step{Status{}, std::nullopt};
    if (due || next) step = co_await between_files(std::exchange(due, std::nullopt), std::move(next), size, compressed,
                                                   buffers);
    if (step.checked && due_digest) {
      if (Status w = co_await out.write(ByteView(*due_digest)); !w) step.checked = w;
      due_digest.reset();
    }
    co_return step;
  };
  // Hands the files of one block from turn `queued` on to read jobs, while the window has room.
  auto read_ahead_from = [&](std::size_t i) {
    queued = std::max(queued, i);
    while (queued < turns.size() && turns[queued].one_block() && ahead.size() < RUNS_AHEAD &&
           queued - i < FILES_AHEAD && ahead_bytes < FILES_AHEAD_BYTES) {
      std::vector<SmallRead> run;
      std::uint64_t run_bytes = 0;
      while (queued < turns.size() && turns[queued].one_block() && run.size() < FILES_PER_RUN &&
             (run.empty() || run_bytes + turns[queued].size <= RUN_BYTES)) {
        run.push_back({*turns[queued].source, turns[queued].size});
        run_bytes += turns[queued].size;
        ++queued;
      }
      ahead_bytes += run_bytes;
      ahead.spawn(executor, read_small_run(std::move(run), compressed, buffers));
    }
  };
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const FileTurn& turn = turns[i];
    read_ahead_from(i);
    const bool read_ahead = i < queued;
    std::optional<Result<OpenedFile>> opened;
    std::optional<Status> checked;  // a file read ahead: the check its read job made, if it did
    if (read_ahead) {
      if (auto step = co_await end_file(std::nullopt, 0); !step.checked) co_return step.checked;
      if (ready.empty()) {
        auto run = co_await ahead.next();
        if (!run) co_return std::unexpected(run.error());
        for (auto& file : *run) ready.push_back(std::move(file));
      }
      auto read = std::move(ready.front());
      ready.pop_front();
      ahead_bytes -= turn.size;
      if (!read) co_return std::unexpected(read.error());
      checked = std::move(read->checked);
      opened = std::move(read->opened);
    } else {
      auto next = turn.source != nullptr ? std::optional<files::Source>(*turn.source) : std::nullopt;
      auto step = co_await end_file(std::move(next), turn.size);
      if (!step.checked) co_return step.checked;
      if (turn.source == nullptr || !step.next) co_return fail("Missing source file.");
      opened = std::move(*step.next);
    }
    if (!*opened) co_return std::unexpected(opened->error());
    auto& file = **opened;
    if (file.digest) {
      if (turn.size > 0) {
        if (Status w = co_await write_block(out, file.first); !w) co_return w;
        progress += turn.size;
        reporter.report(progress);
      }
      due_digest = *file.digest;
    } else {
      auto sent = co_await send_blocks(out, file, turn.size, compressed, buffers, progress, reporter);
      if (!sent) co_return std::unexpected(sent.error());
      due_digest = *sent;
    }
    CheckDue sent{file.file, turn.size, turn.source->modified};
    if (!read_ahead) {
      due = std::move(sent);
    } else if (!checked) {
      if (Status later = co_await check_sent(std::move(sent)); !later) co_return later;
    } else if (!*checked) {
      co_return std::move(*checked);
    }
  }
  if (auto step = co_await end_file(std::nullopt, 0); !step.checked) co_return step.checked;
  co_return Status{};
}

runtime::Task<Status> send_archive(SkipWriter& out, const files::Prepared& prepared, files::ProgressReporter& reporter) {
  auto [sender, receiver] = runtime::bounded_channel<files::FolderChunk>(ARCHIVE_QUEUE);
  // Named, not a temporary of the co_await: GCC 12 would destroy the captures twice.
  auto pack = [copy = prepared, sender = std::move(sender)]() mutable {
    return files::pack_folder(copy, std::move(sender));
  };
  const auto executor = co_await asio::this_coro::executor;
  // The packer waits while its channel is full, for as long as the connection takes; on a pool
  // thread, a few folder sends at once could hold them all while the hashing below waits for one.
  auto packer = runtime::spawn(executor, runtime::spawn_on_own_thread(std::move(pack)));
  auto [to_hasher, chunks] = runtime::bounded_channel<SharedBlock>(SKIP_AHEAD);
  auto hashing = runtime::spawn(executor, hash_blocks(std::move(chunks)));
  while (auto chunk = co_await receiver.recv()) {
    auto data = std::make_shared<const Bytes>(std::move(chunk->data));
    if (Status w = co_await out.write_u32(static_cast<std::uint32_t>(data->size())); !w) co_return w;
    if (Status w = co_await out.write_u64(chunk->progress); !w) co_return w;
    if (Status w = co_await out.write(ByteView(*data)); !w) co_return w;
    if (Status handed = co_await to_hasher.send(std::move(data)); !handed) co_return handed;
    reporter.report(chunk->progress);
  }
  auto hashes = co_await packer.join();
  if (!hashes) co_return std::unexpected(hashes.error());
  to_hasher.close();
  auto digest = co_await hashing.join();
  if (!digest) co_return std::unexpected(digest.error());
  if (Status w = co_await out.write_u32(0); !w) co_return w;
  if (Status w = co_await out.write(ByteView(*digest)); !w) co_return w;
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
                                       std::uint64_t resume, files::ProgressReporter& progress) {
  SkipWriter out(sink, resume);
  Status sent;
  if (archive_mode(prepared.manifest, compressed)) {
    sent = co_await send_archive(out, prepared, progress);
  } else {
    sent = co_await send_entries(out, prepared, compressed, progress);
  }
  if (!sent) co_return std::unexpected(sent.error());
  if (!out.used_up()) co_return fail(std::string(INVALID_RESUME));
  co_return co_await out.flush();
}

}  // namespace ostrel::net::reliable
