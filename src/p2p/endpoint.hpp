#pragma once
// QUIC endpoints identified by Ed25519 keys: connections chosen by ALPN, bidirectional streams.
//
// An Endpoint owns one UDP socket (IPv6 with IPv4 mapped in, or IPv4 alone where the system has
// no IPv6) and every connection made through it, dialled or accepted. Each side of a connection
// proves its key in the TLS 1.3 handshake (a self-signed Ed25519 certificate); a dialler that
// does not meet the key it dialled fails, and the accepting side learns the dialler's id from its
// key. A connection is handed out only once its handshake is confirmed; one that the peer closed
// right after that is still handed out, and its close_reason() tells the peer's code and reason.
//
// Threads: every handle may be used from any thread and any task; the endpoint's state sits
// behind one mutex that is never held across a wait. The endpoint's own work (the socket and the
// timers) runs on the executor that bound it. Waits are cancel-safe: a wait that is cancelled
// (Asio's operation_aborted, as the runtime's select and timeout deliver it) consumes nothing.
//
// Lifetimes: handles are cheap shared references. The endpoint lives while an Endpoint or
// Connection handle lives; a connection closes (code 0, empty reason) when its last Connection
// handle and its last stream half are dropped. Buffers passed to write may be reused once the
// call returns: the stream keeps its own copy until the peer has acknowledged the bytes.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/secure.hpp"
#include "p2p/endpoint_id.hpp"
#include "runtime/clock.hpp"

namespace ostrel::p2p {

namespace detail {
class EndpointCore;
class ConnCore;
class StreamCore;
class PendingCore;
struct EndpointHandle;
struct ConnHandle;
}  // namespace detail

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    LocalClose,      // this side closed it (close(), the last handle dropped, the endpoint closed)
    PeerClose,       // the peer closed it with an application code and reason
    IdleTimeout,     // nothing was heard from the peer within the idle time-out
    TransportError,  // a protocol or handshake failure, a refusal, a reset, either side
  };
  Kind kind = Kind::LocalClose;
  std::uint64_t code = 0;  // the application code, or the QUIC transport error code
  Bytes reason;            // the application reason bytes, or the transport's reason text

  std::string describe() const;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// Settings of an endpoint. The defaults are the preset every installation uses.
struct EndpointOptions {
  std::uint16_t port = 0;  // 0: chosen by the system
  // Silence after which a connection is dropped, and the interval of keep-alive pings that keep
  // a quiet but live connection open. A live friend says hello every 9 s; a dead one must get
  // its close reason within seconds.
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds keep_alive{3'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // The most an incoming handshake may take. A dialler needs a round trip or two; one that never
  // finishes holds one of the few places kept for handshakes in progress.
  std::chrono::milliseconds accept_handshake_timeout{4'000};
  // Bidirectional streams the peer may have open at once.
  std::uint64_t max_incoming_streams = 100;
  // Bytes one stream keeps queued (unacknowledged) before write waits.
  std::size_t send_buffer = 8u << 20;
  // UDP segmentation offload when the kernel has it.
  bool segmentation_offload = true;
  // The time of the QUIC state machines and their timers (none: the real clock); it must
  // outlive the endpoint. A test gives a ManualClock to run idle and handshake time-outs without
  // waiting for them.
  runtime::Clock* clock = nullptr;
};

class Connection;
class SendStream;
class RecvStream;
struct BiStream;

// The sending half of a stream. Move-only. Dropping it before finish() resets the stream.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // Queues some of `data` (at least one byte, waiting for room when the queue is full); gives
  // how many. Fails when the peer stopped reading, the stream was reset or the connection ended.
  asio::awaitable<Result<std::size_t>> write(ByteView data);
  asio::awaitable<Status> write_all(ByteView data);
  // Queues all of `data` without copying it, for large writes: `owner` keeps its memory alive,
  // and unchanged, until the peer has acknowledged every byte of it.
  asio::awaitable<Status> write_shared(ByteView data, std::shared_ptr<const void> owner);
  asio::awaitable<Status> write_u8(std::uint8_t value);
  asio::awaitable<Status> write_u32(std::uint32_t value);  // big-endian
  asio::awaitable<Status> write_u64(std::uint64_t value);  // big-endian
  // Ends the stream after the queued bytes. Later writes fail.
  Status finish();
  // Abandons the stream: queued bytes are dropped and the peer's reads fail.
  void reset(std::uint64_t code = 0);
  // Waits until the peer has acknowledged every byte and the end (after finish()).
  asio::awaitable<Status> flushed();

  std::int64_t id() const;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> stream);
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> stream_;
};

// The receiving half of a stream. Move-only. Dropping it before the end asks the peer to stop.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  // Reads up to out.size() bytes, waiting for at least one; 0 means the peer finished the
  // stream. Fails when the peer reset the stream or the connection ended.
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out);
  // Fills `out` completely; an end before that fails.
  asio::awaitable<Status> read_exact(std::span<std::uint8_t> out);
  asio::awaitable<Result<std::uint8_t>> read_u8();
  asio::awaitable<Result<std::uint32_t>> read_u32();  // big-endian
  asio::awaitable<Result<std::uint64_t>> read_u64();  // big-endian
  // Asks the peer to stop sending; later reads fail.
  void stop(std::uint64_t code = 0);
  // The application code the peer reset its sending half with; none while it has not.
  std::optional<std::uint64_t> peer_reset_code() const;

  std::int64_t id() const;
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamCore> stream);
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamCore> stream_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A confirmed connection. Copies are handles of the same connection (compare with ==).
class Connection {
 public:
  Connection() = default;

  EndpointId remote_id() const;
  // The negotiated protocol identifier.
  const std::string& alpn() const;
  asio::ip::udp::endpoint remote_address() const;
  // None while the connection is open.
  std::optional<CloseReason> close_reason() const;
  // Waits until the connection has ended and gives why.
  asio::awaitable<CloseReason> closed() const;
  // Closes with an application code and reason, both delivered to the peer. Idempotent.
  void close(std::uint64_t code, std::string_view reason) const;

  // Opens a stream (waiting while the peer allows no more). Cancel-safe.
  asio::awaitable<Result<BiStream>> open_bi() const;
  // The next stream the peer opened. Cancel-safe: a stream is never lost to a cancelled wait.
  asio::awaitable<Result<BiStream>> accept_bi() const;

  explicit operator bool() const { return handle_ != nullptr; }
  friend bool operator==(const Connection& a, const Connection& b);

 private:
  friend class Endpoint;
  friend class Incoming;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

// An attempt of a peer to connect, not yet answered. Move-only. Dropping it refuses it.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // Completes the handshake. Abandoning the wait (cancellation) drops the half-made connection.
  asio::awaitable<Result<Connection>> accept();
  // Tells the dialler at once that the attempt is refused.
  void refuse();
  asio::ip::udp::endpoint remote_address() const;

 private:
  friend class Endpoint;
  Incoming(std::shared_ptr<detail::EndpointHandle> endpoint, std::shared_ptr<detail::PendingCore> pending);
  std::shared_ptr<detail::EndpointHandle> endpoint_;
  std::shared_ptr<detail::PendingCore> pending_;
};

class Endpoint {
 public:
  Endpoint() = default;

  // Binds a UDP socket with the endpoint's secret key (the 32-byte Ed25519 seed) and the
  // protocols it accepts, in priority order. The endpoint's work runs on the caller's executor.
  static asio::awaitable<Result<Endpoint>> bind(const crypto::SecretKey& secret, std::vector<std::string> alpns,
                                                EndpointOptions options = {});

  EndpointId id() const;
  std::uint16_t port() const;
  // The addresses of this computer's interfaces, with the endpoint's port.
  std::vector<asio::ip::udp::endpoint> local_addresses() const;

  // The next incoming attempt, or nothing once the endpoint is closed. Cancel-safe.
  asio::awaitable<std::optional<Incoming>> accept() const;
  // Dials `id` at `address` with one protocol; succeeds once the handshake is confirmed and the
  // peer proved the key of `id`.
  asio::awaitable<Result<Connection>> connect(const EndpointId& id, asio::ip::udp::endpoint address,
                                              std::string_view alpn) const;
  // Closes every connection, waits a bounded time for the closes to go out, releases the
  // socket. accept() yields nothing afterwards. Idempotent.
  asio::awaitable<void> close() const;

  explicit operator bool() const { return handle_ != nullptr; }

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::EndpointHandle> handle_;
};

}  // namespace ostrel::p2p
