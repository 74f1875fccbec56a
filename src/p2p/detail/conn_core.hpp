#pragma once
// Internal: one QUIC connection, the owner of its ngtcp2_conn and GnuTLS session (see quic.hpp
// for the structure and the locking).

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "p2p/detail/quic_common.hpp"
#include "p2p/detail/stream_core.hpp"
#include "p2p/detail/wait_list.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/clock.hpp"

namespace ostrel::p2p::detail {

class EndpointCore;
class PendingCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<EndpointCore> endpoint, bool server);
  ~ConnCore();

  // Set-up, under the endpoint's mutex.
  Status init_client_locked(const EndpointId& expected, const sockaddr* remote, socklen_t remote_len,
                            const std::string& alpn);
  Status init_server_locked(const PendingCore& pending);

  // Input, under the mutex.
  void on_datagram_locked(const std::uint8_t* data, std::size_t size, const sockaddr* from, socklen_t from_len,
                          ngtcp2_tstamp now);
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

  // Called from ngtcp2 (see the callbacks in conn_core.cpp).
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
  bool keys_moved_ = false;  // the dialler's one key update is done, or of no use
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

}  // namespace ostrel::p2p::detail
