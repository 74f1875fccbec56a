#pragma once
// Internal: one stream of a QUIC connection as the connection core keeps it. The connection's
// members named *_locked operate on it, under the endpoint's mutex (see quic.hpp).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "p2p/detail/wait_list.hpp"

namespace ostrel::p2p::detail {

constexpr std::size_t CHUNK_MAX = 65536;  // the largest chunk a stream gathers its queued bytes in
// The most a stream's receive window grows to: the most the peer may have sent and this side not
// read yet.
constexpr std::uint64_t MAX_STREAM_WINDOW = 16u << 20;

// One bidirectional stream: the bytes queued to send (kept until acknowledged) and the bytes
// received but not yet read.
class StreamCore {
 public:
  explicit StreamCore(std::int64_t id) : id(id) {}
  const std::int64_t id;

  // Sending. Offsets count from the start of the stream.
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;  // bytes of our own, filled up to size,
    std::shared_ptr<const void> lent;      // or the owner of bytes the application lent us
    const std::uint8_t* base = nullptr;    // the first byte, in either
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::uint64_t offset = 0;
  };
  std::deque<Chunk> chunks;    // [acked, written)
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_chunks;  // acknowledged full-size chunks, for reuse
  std::uint64_t written = 0;   // bytes queued by the application
  std::uint64_t handed = 0;    // bytes handed to ngtcp2
  std::uint64_t acked = 0;     // bytes acknowledged by the peer
  bool fin_queued = false;     // finish() called
  bool fin_handed = false;     // the end went to ngtcp2
  bool send_closed = false;    // reset by us, or stopped by the peer
  bool reset_here = false;     // reset by this side
  bool in_sendable = false;
  bool flow_blocked = false;   // waits for the peer's window (the stream's or the connection's)

  // Receiving.
  std::deque<Bytes> received;
  std::vector<Bytes> spare_received;  // read chunks' buffers, for reuse
  std::size_t front_offset = 0;  // consumed bytes of received.front()
  std::size_t buffered = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_by_peer;
  bool read_stopped = false;     // stopped by us

  // Drops what was received and not read, with the spare chunks; gives how many bytes that was.
  std::size_t drop_received() {
    const std::size_t dropped = buffered;
    received.clear();
    spare_received.clear();
    front_offset = 0;
    buffered = 0;
    return dropped;
  }

  bool closed = false;  // ngtcp2 has forgotten the stream
  bool taken = false;   // a peer's stream that accept_bi gave out

  WaitList readers;
  WaitList writers;

  std::size_t unacked() const { return static_cast<std::size_t>(written - acked); }
};

}  // namespace ostrel::p2p::detail
