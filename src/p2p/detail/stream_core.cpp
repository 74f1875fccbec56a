// The operations of a connection's streams: opening and taking them, queueing bytes to send and
// reading what arrived, and what ngtcp2 reports of them.

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "p2p/detail/conn_core.hpp"
#include "p2p/detail/endpoint_core.hpp"

namespace ostrel::p2p::detail {

namespace {

constexpr std::size_t CHUNK_MIN = 4096;
constexpr std::size_t MAX_SPARE_CHUNKS = 16;  // chunk buffers a sending stream keeps while bytes are queued
// Read chunk buffers a receiving stream keeps for the bytes still to come: as many as its largest
// window holds. The receive loop takes in several MiB before the reader runs, and the reader
// then frees that many chunks at once: given back to the system, they were faulted in again page
// by page while the next packets arrived, a third of the receiving side's time. What is kept
// never exceeds what the stream held at its fullest, and it goes at the stream's end.
constexpr std::size_t MAX_SPARE_RECEIVED = MAX_STREAM_WINDOW / CHUNK_MAX;

}  // namespace

Result<std::shared_ptr<StreamCore>> ConnCore::open_bi_locked() {
  if (reason_) return fail(closed_error());
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::shared_ptr<StreamCore>();
  if (rv != 0) return fail(Error("Couldn't open a stream.", ErrorKind::Closed).with_cause(ngtcp2_strerror(rv)));
  auto stream = std::make_shared<StreamCore>(id);
  ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
  streams_[id] = stream;
  return stream;
}

std::shared_ptr<StreamCore> ConnCore::take_incoming_locked() {
  if (incoming_.empty()) return nullptr;
  auto stream = std::move(incoming_.front());
  incoming_.pop_front();
  stream->taken = true;
  if (stream->closed && !removed_ && !closing_) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);  // the credit its close held back
    pump_locked();
  }
  return stream;
}

std::size_t ConnCore::append_locked(StreamCore& stream, ByteView data, std::size_t limit) {
  std::size_t room = limit > stream.unacked() ? limit - stream.unacked() : 0;
  std::size_t n = std::min(room, data.size());
  std::size_t done = 0;
  while (done < n) {
    if (stream.chunks.empty() || stream.chunks.back().size == stream.chunks.back().capacity) {
      StreamCore::Chunk chunk;
      chunk.capacity = std::clamp(n - done, CHUNK_MIN, CHUNK_MAX);
      if (chunk.capacity == CHUNK_MAX && !stream.spare_chunks.empty()) {
        chunk.data = std::move(stream.spare_chunks.back());
        stream.spare_chunks.pop_back();
      } else {
        chunk.data.reset(new std::uint8_t[chunk.capacity]);
      }
      chunk.base = chunk.data.get();
      chunk.offset = stream.written + done;
      stream.chunks.push_back(std::move(chunk));
    }
    auto& tail = stream.chunks.back();
    std::size_t take = std::min(n - done, tail.capacity - tail.size);
    std::memcpy(tail.data.get() + tail.size, data.data() + done, take);
    tail.size += take;
    done += take;
  }
  stream.written += n;
  if (n) {
    make_sendable_locked(stream);
    pump_locked();
  }
  return n;
}

void ConnCore::lend_locked(StreamCore& stream, ByteView data, std::shared_ptr<const void> owner) {
  if (data.empty()) return;
  StreamCore::Chunk chunk;
  chunk.lent = std::move(owner);
  chunk.base = data.data();
  chunk.size = chunk.capacity = data.size();  // full: later appends start a chunk of their own
  chunk.offset = stream.written;
  stream.chunks.push_back(std::move(chunk));
  stream.written += data.size();
  make_sendable_locked(stream);
  pump_locked();
}

void ConnCore::finish_locked(StreamCore& stream) {
  if (stream.fin_queued || stream.send_closed) return;
  stream.fin_queued = true;
  make_sendable_locked(stream);
  pump_locked();
}

void ConnCore::reset_locked(StreamCore& stream, std::uint64_t code) {
  if (stream.send_closed) return;
  stream.send_closed = true;
  stream.reset_here = true;
  if (!stream.closed && !removed_ && !closing_) {
    ngtcp2_conn_shutdown_stream_write(conn_, stream.id, code);
    pump_locked();
  }
  stream.writers.wake_all();
}

std::size_t ConnCore::read_locked(StreamCore& stream, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !stream.received.empty()) {
    auto& front = stream.received.front();
    std::size_t take = std::min(out.size() - done, front.size() - stream.front_offset);
    std::memcpy(out.data() + done, front.data() + stream.front_offset, take);
    done += take;
    stream.front_offset += take;
    if (stream.front_offset == front.size()) {
      // Kept for the chunks still to come (see MAX_SPARE_RECEIVED).
      if (!stream.fin_received && front.capacity() >= CHUNK_MAX && stream.spare_received.size() < MAX_SPARE_RECEIVED) {
        front.clear();
        stream.spare_received.push_back(std::move(front));
      }
      stream.received.pop_front();
      stream.front_offset = 0;
    }
  }
  stream.buffered -= done;
  if (done && !removed_ && !closing_) {
    if (!stream.closed) ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, done);
    ngtcp2_conn_extend_max_offset(conn_, done);
    pump_locked();
  }
  return done;
}

void ConnCore::stop_locked(StreamCore& stream, std::uint64_t code) {
  if (stream.read_stopped) return;
  stream.read_stopped = true;
  const std::size_t dropped = stream.drop_received();
  if (!removed_ && !closing_) {
    if (dropped) ngtcp2_conn_extend_max_offset(conn_, dropped);
    if (!stream.closed && !stream.fin_received && !stream.reset_by_peer)
      ngtcp2_conn_shutdown_stream_read(conn_, stream.id, code);
    pump_locked();
  }
  stream.readers.wake_all();
}

int ConnCore::on_recv_stream_data(std::uint32_t flags, std::int64_t, const std::uint8_t* data, std::size_t size,
                                  void* stream_data) {
  auto* stream = stream_of(stream_data);
  if (!stream) return 0;
  if (stream->read_stopped) {
    if (size) ngtcp2_conn_extend_max_offset(conn_, size);
  } else if (size) {
    // Packets are gathered into chunks of up to 64 KiB rather than kept one allocation each.
    auto& received = stream->received;
    if (received.empty() || received.back().capacity() - received.back().size() < size) {
      if (stream->spare_received.empty()) {
        received.emplace_back();
      } else {
        received.push_back(std::move(stream->spare_received.back()));
        stream->spare_received.pop_back();
      }
      received.back().reserve(std::max(size, CHUNK_MAX));
    }
    received.back().insert(received.back().end(), data, data + size);
    stream->buffered += size;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    stream->fin_received = true;
    stream->spare_received.clear();  // nothing more will arrive to fill them
  }
  stream->readers.wake_all();
  return 0;
}

int ConnCore::on_acked(std::int64_t, std::uint64_t offset, std::uint64_t size, void* stream_data) {
  auto* stream = stream_of(stream_data);
  if (!stream) return 0;
  stream->acked = std::max(stream->acked, offset + size);
  while (!stream->chunks.empty()) {
    auto& front = stream->chunks.front();
    if (front.offset + front.size > stream->acked || front.offset + front.size > stream->handed) break;
    if (front.size < front.capacity && stream->chunks.size() == 1) break;  // still being filled
    if (front.data && front.capacity == CHUNK_MAX && stream->spare_chunks.size() < MAX_SPARE_CHUNKS)
      stream->spare_chunks.push_back(std::move(front.data));
    stream->chunks.pop_front();
  }
  if (stream->acked >= stream->written) stream->spare_chunks.clear();  // idle: hold no spares
  stream->writers.wake_all();
  return 0;
}

int ConnCore::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn_, id)) return 0;
  auto stream = std::make_shared<StreamCore>(id);
  ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
  streams_[id] = stream;
  incoming_.push_back(std::move(stream));
  accept_waiters.wake_all();
  return 0;
}

int ConnCore::on_stream_close(std::int64_t id, void* stream_data) {
  auto* stream = stream_of(stream_data);
  if (stream) {
    stream->closed = true;
    stream->readers.wake_all();
    stream->writers.wake_all();
  }
  // A peer's stream not accepted yet keeps its credit until accept_bi takes it: it still holds
  // its bytes, and a peer that ends its streams at once must not pile up unaccepted ones.
  if (!ngtcp2_conn_is_local_stream(conn_, id) && (!stream || stream->taken))
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  streams_.erase(id);
  return 0;
}

int ConnCore::on_stream_reset(std::int64_t, std::uint64_t code, void* stream_data) {
  auto* stream = stream_of(stream_data);
  if (!stream) return 0;
  stream->reset_by_peer = code;
  if (const std::size_t dropped = stream->drop_received()) ngtcp2_conn_extend_max_offset(conn_, dropped);
  stream->readers.wake_all();
  return 0;
}

int ConnCore::on_extend_max_stream_data(std::int64_t, void* stream_data) {
  auto* stream = stream_of(stream_data);
  if (!stream) return 0;
  stream->flow_blocked = false;
  make_sendable_locked(*stream);
  return 0;
}

bool ConnCore::can_open_locked() const { return reason_ || ngtcp2_conn_get_streams_bidi_left(conn_) > 0; }

int ConnCore::on_extend_max_local_bidi() {
  open_waiters.wake_all();
  return 0;
}

}  // namespace ostrel::p2p::detail
