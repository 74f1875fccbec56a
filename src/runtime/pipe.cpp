/*
 * Moves bytes between two tasks through a fixed-size ring buffer that both ends share. A write
 * copies in what fits and wakes parked readers, a read copies out what is there and wakes parked
 * writers, so a full buffer holds the writer back. Buffer and flags change under one mutex, and
 * wake-ups follow once it is released. Closing an end sets its flag and wakes the other side to
 * notice.
 */
#include "runtime/pipe.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/detail/waiter.hpp"

namespace ostrel::runtime {

// A ring buffer of `buffer.size()` bytes and the two ends' flags.
struct PipeState {
  // At least one byte: with zero, the modulo in put() would divide by zero.
  explicit PipeState(std::size_t capacity) : buffer(std::max<std::size_t>(capacity, 1)) {}

  std::size_t room() const { return buffer.size() - size; }

  // Copies up to `data.size()` bytes in; returns how many.
  std::size_t put(ByteView data) {
    std::size_t n = std::min(data.size(), room());
    // At most two runs, split where the buffer ends. With 8 bytes, head 6 and size 1, putting 4
    // copies 1 byte at index 7, then 3 at index 0. The caller holds `mutex`.
    for (std::size_t i = 0; i < n;) {
      std::size_t at = (head + size) % buffer.size();
      std::size_t run = std::min(n - i, buffer.size() - at);
      std::copy_n(data.data() + i, run, buffer.data() + at);
      size += run;
      i += run;
    }
    return n;
  }
  // Copies up to `into.size()` bytes out; returns how many.
  std::size_t take(std::span<std::uint8_t> into) {
    std::size_t n = std::min(into.size(), size);
    for (std::size_t i = 0; i < n;) {
      std::size_t run = std::min(n - i, buffer.size() - head);
      std::copy_n(buffer.data() + head, run, into.data() + i);
      head = (head + run) % buffer.size();
      size -= run;
      i += run;
    }
    return n;
  }

  // Leaves buffered bytes in place, so the reader drains them before it sees the end.
  void close_writer() {
    std::deque<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      writer_gone = true;
      woken = detail::take_waiters(readers);
    }
    detail::wake_all(woken);
  }
  void close_reader() {
    std::deque<detail::WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      reader_gone = true;
      size = 0;
      woken = detail::take_waiters(writers);
    }
    detail::wake_all(woken);
  }

  std::mutex mutex;
  std::vector<std::uint8_t> buffer;
  std::size_t head = 0;
  std::size_t size = 0;
  bool writer_gone = false;
  bool reader_gone = false;
  std::deque<detail::WaiterPtr> readers;
  std::deque<detail::WaiterPtr> writers;
};

std::pair<PipeWriter, PipeReader> byte_pipe(std::size_t capacity) {
  auto st = std::make_shared<PipeState>(capacity);
  return {PipeWriter(st), PipeReader(st)};
}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PipeWriter::~PipeWriter() { close(); }

void PipeWriter::close() {
  // Moving the pointer out leaves it null, so a second close does nothing.
  if (auto st = std::move(state_)) st->close_writer();
}

Task<Status> PipeWriter::write_all(ByteView data) {
  // Its own reference keeps the state alive across suspensions, even if this end is closed
  // meanwhile.
  auto st = state_;
  if (!st) co_return std::unexpected(detail::channel_closed());
  std::size_t done = 0;
  while (done < data.size()) {
    std::deque<detail::WaiterPtr> woken;
    bool closed = co_await detail::wait_then_take(
        st->mutex, st->writers, [&] { return st->reader_gone || st->room() > 0; },
        [&] {
          // Tested before put(): close_reader() empties the buffer, so there would be room for
          // bytes nobody reads.
          if (st->reader_gone) return true;
          // Chunks put before a cancellation or close stay counted as sent; the caller is not told
          // how many.
          done += st->put(data.subspan(done));
          woken = detail::take_waiters(st->readers);
          return false;
        });
    if (closed) co_return std::unexpected(detail::channel_closed());
    detail::wake_all(woken);
  }
  co_return Status{};
}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

PipeReader::~PipeReader() { close(); }

void PipeReader::close() {
  if (auto st = std::move(state_)) st->close_reader();
}

Task<Result<std::size_t>> PipeReader::read_some(std::span<std::uint8_t> into) {
  auto st = state_;
  if (!st) co_return std::unexpected(detail::channel_closed());
  // Returned without waiting, though 0 otherwise means end of stream.
  if (into.empty()) co_return std::size_t{0};
  std::deque<detail::WaiterPtr> woken;
  std::size_t n = co_await detail::wait_then_take(
      st->mutex, st->readers, [&] { return st->size > 0 || st->writer_gone; },
      [&] {
        // Gives 0 only when the writer is gone and the buffer is drained.
        std::size_t got = st->take(into);
        woken = detail::take_waiters(st->writers);
        return got;
      });
  detail::wake_all(woken);
  co_return n;
}

Task<Status> PipeReader::read_exact(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto n = co_await read_some(into.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // The span is not empty here, so 0 means the end. Bytes already read are consumed: 6 of 10
    // wanted still gives this error.
    if (*n == 0) co_return std::unexpected(Error("unexpected end of stream", ErrorKind::Closed));
    done += *n;
  }
  co_return Status{};
}

}  // namespace ostrel::runtime
