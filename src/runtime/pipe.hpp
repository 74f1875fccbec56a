#pragma once
// An in-memory byte stream with a fixed buffer: one writer, one reader.
//
// The writer waits while the buffer is full (back-pressure); the reader waits while it is empty.
// Dropping or closing the writer gives the reader the end of the stream once the buffered bytes
// are read; dropping or closing the reader makes every later write fail with CHANNEL_CLOSED
// (kind Closed). Both ends are move-only handles over shared state; any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/task.hpp"

namespace ostrel::runtime {

struct PipeState;

class PipeWriter {
 public:
  PipeWriter() = default;
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  ~PipeWriter();

  // Writes every byte of `data`, waiting for room as needed. `data` must stay valid until the
  // write completes. Not cancel-safe: a cancelled write may have written a prefix.
  Task<Status> write_all(ByteView data);
  // Ends the stream (the reader sees end of stream after the buffered bytes). Idempotent.
  void close();
  bool valid() const { return state_ != nullptr; }

  explicit PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<PipeState> state_;
};

class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& other) noexcept;
  ~PipeReader();

  // Waits until at least one byte is buffered, then copies up to `into.size()` bytes; gives 0 at
  // end of stream (or when `into` is empty). Cancel-safe: a read that loses a select takes no
  // bytes; they stay for the next read.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> into);
  // Fills `into` completely; fails with kind Closed "unexpected end of stream" when the stream
  // ends first. Not cancel-safe: a cancelled read_exact may have taken a prefix.
  Task<Status> read_exact(std::span<std::uint8_t> into);
  // Drops the reading side now; later writes fail. Idempotent.
  void close();
  bool valid() const { return state_ != nullptr; }

  explicit PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<PipeState> state_;
};

// A pipe whose buffer holds at most `capacity` bytes (at least 1).
std::pair<PipeWriter, PipeReader> byte_pipe(std::size_t capacity);

}  // namespace ostrel::runtime
