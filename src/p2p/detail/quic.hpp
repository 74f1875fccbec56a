#pragma once
// Internal: the QUIC machinery under the public endpoint, the one place that calls ngtcp2.
//
// Structure after ngtcp2's examples (client.cc and server.cc): a ConnCore owns the ngtcp2_conn,
// its GnuTLS session and the ngtcp2_crypto_conn_ref; the C callbacks forward to members; every
// failure path sends a proper close built from last_error_. After every input (datagrams, a
// timer, a write or a read by the application) the connection is pumped: ngtcp2 writes packets
// until it has nothing more or the send quantum is used, and one timer is re-armed from
// ngtcp2_conn_get_expiry. Datagrams are routed by destination connection id.
//
// Locking: one mutex per endpoint (shared with its connections and streams) guards all of this
// state and every ngtcp2 and GnuTLS call. Members named *_locked expect it held; the others
// take it. Wakes go out through WaitLists, which resume tasks on their own executors.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "p2p/detail/tls.hpp"
#include "p2p/detail/udp.hpp"
#include "p2p/detail/wait_list.hpp"
#include "p2p/endpoint.hpp"

namespace ostrel::p2p::detail {

constexpr std::size_t CHUNK_MAX = 65536;  // the largest chunk a stream gathers its queued bytes in

// The one time source ngtcp2 sees, in nanoseconds: the endpoint's clock.
ngtcp2_tstamp quic_now(const runtime::Clock& clock);

class EndpointCore;
class ConnCore;

// Connection ids as map keys, looked up by view so that routing a datagram allocates nothing.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <class T>
using CidMap = std::unordered_map<std::string, T, CidHash, std::equal_to<>>;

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

// An incoming attempt not yet answered: its first Initial packet(s) and where it came from.
class PendingCore {
 public:
  ngtcp2_pkt_hd header{};  // its token points nowhere once the datagram is gone: see `token`
  // The connection id of the dialler's very first Initial: header.dcid, or for a dialler that
  // came back with a Retry token, the one the token was made for.
  ngtcp2_cid original_dcid{};
  Bytes token;  // a valid Retry token: the dialler's address is proven
  sockaddr_storage from{};
  socklen_t from_len = 0;
  std::vector<Bytes> packets;
  bool answered = false;  // accepted or refused
  asio::ip::udp::endpoint remote() const;
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<EndpointCore> endpoint, bool server);
  ~ConnCore();

  // Set-up, under the endpoint's mutex.
  Status init_client_locked(const EndpointId& expected, const sockaddr* remote, socklen_t remote_len,
                            const std::string& alpn);
  Status init_server_locked(const PendingCore& pending);

  // Input, under the mutex.
  void on_datagram_locked(const std::uint8_t* data, std::size_t size, const sockaddr* from, socklen_t from_len);
  void pump_locked();
  void close_locked(CloseReason::Kind kind, std::uint64_t code, std::string_view reason);

  // State the public handles read, under the mutex.
  bool established() const { return established_; }
  const std::optional<CloseReason>& reason() const { return reason_; }
  const std::optional<Error>& failure() const { return failure_; }
  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  asio::ip::udp::endpoint remote_address() const;

  // Streams, under the mutex.
  Result<std::shared_ptr<StreamCore>> open_bi_locked();  // nullptr: wait for credit
  bool can_open_locked() const;
  std::shared_ptr<StreamCore> take_incoming_locked();
  bool has_incoming_locked() const { return !incoming_.empty(); }
  std::size_t append_locked(StreamCore& stream, ByteView data, std::size_t limit);
  // Queues `data` without copying it; `owner` keeps it alive until it is acknowledged.
  void lend_locked(StreamCore& stream, ByteView data, std::shared_ptr<const void> owner);
  void finish_locked(StreamCore& stream);
  void reset_locked(StreamCore& stream, std::uint64_t code);
  std::size_t read_locked(StreamCore& stream, std::span<std::uint8_t> out);
  void stop_locked(StreamCore& stream, std::uint64_t code);
  // The error a stream operation gives once the connection has ended.
  Error closed_error() const;

  std::shared_ptr<EndpointCore> endpoint;
  WaitList state_waiters;   // established or ended
  WaitList accept_waiters;  // a peer stream arrived
  WaitList open_waiters;    // credit for a new stream

  // Called from ngtcp2 (see the callbacks in quic.cpp).
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size,
                          void* stream_data);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size, void* stream_data);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, void* stream_data);
  int on_stream_reset(std::int64_t id, std::uint64_t code, void* stream_data);
  int on_extend_max_stream_data(std::int64_t id, void* stream_data);
  int on_extend_max_local_bidi();
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int verify_peer(gnutls_session_t session);
  ngtcp2_conn* conn() const { return conn_; }

 private:
  void fail_locked(int liberr);      // a local protocol failure: close with last_error_
  void send_close_locked();          // writes and sends the CONNECTION_CLOSE of last_error_
  void enter_draining_locked();      // the peer closed: read its reason
  void end_locked(CloseReason reason);  // records the reason, wakes everyone
  void remove_locked();              // forget the connection entirely
  void arm_timer_locked();  // from ngtcp2's expiry
  void arm_timer_locked(ngtcp2_tstamp expiry);
  void on_timer();
  ngtcp2_tstamp write_packets_locked();  // gives the expiry to arm the timer with
  void make_sendable_locked(StreamCore& stream);
  std::size_t gather_locked(StreamCore& stream, ngtcp2_vec* vecs, std::size_t max, std::size_t bytes, bool& fin);
  void handed_locked(StreamCore& stream, std::size_t bytes, bool fin);
  StreamCore* stream_of(void* stream_data) { return static_cast<StreamCore*>(stream_data); }
  void register_cid_locked(const ngtcp2_cid& cid);

  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_connection_close_error last_error_{};
  std::optional<EndpointId> expected_;  // the id dialled (client)
  bool id_mismatch_ = false;
  EndpointId remote_id_;
  std::string alpn_;
  bool established_ = false;
  bool closing_ = false;   // closing or draining: no more writes, removal at the timer
  bool removed_ = false;
  std::optional<CloseReason> reason_;
  std::optional<Error> failure_;  // why the handshake failed, for connect()/accept()
  Bytes close_packet_;
  std::size_t close_resends_ = 0;

  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> incoming_;
  std::deque<std::shared_ptr<StreamCore>> sendable_;
  std::vector<std::string> cids_;  // our connection ids, as routing keys
  std::string initial_dcid_;       // server: the id the dialler's first Initial was sent to

  std::unique_ptr<runtime::ClockTimer> timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;
  bool repump_posted_ = false;
  bool heard_peer_ = false;  // a packet was read since the flow-blocked streams last tried
  bool closing_armed_ = false;
  std::uint64_t bytes_sent_ = 0;

  friend class EndpointCore;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  static Result<std::shared_ptr<EndpointCore>> create(asio::any_io_executor executor, const crypto::SecretKey& secret,
                                                      std::vector<std::string> alpns, EndpointOptions options);
  ~EndpointCore();

  void start();  // the receive loop
  // Closes every connection, refuses the queued attempts; accept() then yields nothing.
  void close_locked();
  // After close: releases the socket. Any thread.
  void shut_down();

  // Dials; the connection is returned still handshaking.
  Result<std::shared_ptr<ConnCore>> connect_locked(const EndpointId& id, const asio::ip::udp::endpoint& address,
                                                   const std::string& alpn);
  Result<std::shared_ptr<ConnCore>> accept_locked(PendingCore& pending);
  void refuse_locked(PendingCore& pending);
  // Later Initials sent to `key` are refused (an attempt that was abandoned or refused).
  void remember_refused_locked(const std::string& key);
  std::shared_ptr<PendingCore> take_pending_locked();
  bool has_pending_locked() const {
    return std::any_of(queue_.begin(), queue_.end(), [](const auto& p) { return !p->answered; });
  }

  // Sending for the connections, under the mutex.
  void send_locked(ConnCore& from, const sockaddr* to, socklen_t to_len, const std::uint8_t* data, std::size_t size,
                   std::size_t segment);
  bool send_blocked() const { return blocked_.has_value(); }

  void register_cid_locked(const std::string& key, const std::shared_ptr<ConnCore>& conn);
  void unregister_cid_locked(const std::string& key);
  void forget_locked(const std::shared_ptr<ConnCore>& conn);

  const std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  asio::any_io_executor executor;
  EndpointId id;
  std::vector<std::string> alpns;
  EndpointOptions options;  // its clock is set
  std::shared_ptr<TlsIdentity> tls;
  std::array<std::uint8_t, 32> reset_secret{};  // keys the stateless reset tokens
  std::array<std::uint8_t, 32> token_secret{};  // keys the Retry tokens
  bool closed = false;
  bool drain_expired = false;  // close() stopped waiting for the closes to go out
  WaitList accept_waiters;
  WaitList drain_waiters;  // a connection was forgotten
  std::set<std::shared_ptr<ConnCore>> connections;
  std::vector<std::uint8_t> tx;  // one batch of packets being written

  std::uint16_t port() const { return port_; }
  const sockaddr* local_sockaddr() const { return reinterpret_cast<const sockaddr*>(&local_); }
  socklen_t local_len() const { return local_len_; }
  bool ipv6() const { return ipv6_; }
  ngtcp2_tstamp now() const { return quic_now(*options.clock); }

 private:
  friend class ConnCore;
  EndpointCore(asio::any_io_executor executor);
  asio::awaitable<void> receive_loop();
  void on_datagram_locked(const UdpIo::Datagram& datagram, std::vector<std::shared_ptr<ConnCore>>& touched);
  void refuse_header_locked(const ngtcp2_pkt_hd& header, const sockaddr* to, socklen_t to_len,
                            std::uint64_t code = NGTCP2_CONNECTION_REFUSED);
  void send_retry_locked(const ngtcp2_pkt_hd& header, const sockaddr* to, socklen_t to_len);
  // Attempts not yet answered, and accepted connections whose handshake is still going on.
  std::size_t handshakes_locked() const;
  void wait_writable_locked();
  void flush_blocked_locked();

  asio::ip::udp::socket socket_;
  std::unique_ptr<UdpIo> io_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  std::uint16_t port_ = 0;
  bool ipv6_ = true;

  CidMap<std::shared_ptr<ConnCore>> by_cid_;
  CidMap<std::shared_ptr<PendingCore>> pending_by_dcid_;
  std::deque<std::shared_ptr<PendingCore>> queue_;
  std::deque<std::string> refused_;  // recently refused initial DCIDs, answered again

  struct Blocked {
    Bytes data;
    std::size_t segment;
    sockaddr_storage to;
    socklen_t to_len;
  };
  std::optional<Blocked> blocked_;
  std::vector<std::weak_ptr<ConnCore>> waiting_writers_;
  bool write_wait_armed_ = false;
};

// What the public handles hold. Dropping the last EndpointHandle closes the endpoint; dropping
// the last ConnHandle closes the connection.
struct EndpointHandle {
  std::shared_ptr<EndpointCore> core;
  ~EndpointHandle();
};

struct ConnHandle {
  std::shared_ptr<EndpointHandle> endpoint;
  std::shared_ptr<ConnCore> core;
  ~ConnHandle();
};

}  // namespace ostrel::p2p::detail
