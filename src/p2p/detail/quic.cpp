#include "p2p/detail/quic.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/random.hpp"
#include "crypto/ed25519.hpp"

namespace ostrel::p2p::detail {

using std::chrono::nanoseconds;

ngtcp2_tstamp quic_now(const runtime::Clock& clock) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<nanoseconds>(clock.now().time_since_epoch()).count());
}

namespace {

constexpr std::size_t CID_LENGTH = 16;          // every connection id this endpoint issues
constexpr std::size_t MAX_PENDING = 128;        // incoming attempts waiting for accept()
constexpr std::size_t MAX_PENDING_PACKETS = 8;  // Initial packets kept per attempt
constexpr std::size_t MAX_REFUSED = 256;        // refused attempts remembered, to refuse again
// Handshakes in progress (attempts not yet answered, accepted connections not yet established).
// Past RETRY_ABOVE of them a dialler must first prove its address by coming back with a Retry
// token, so that Initials from forged sources cost a Retry packet and hold nothing; past
// MAX_HANDSHAKES even a proven one is refused until a place is free.
constexpr std::size_t RETRY_ABOVE = 4;
constexpr std::size_t MAX_HANDSHAKES = 16;
constexpr ngtcp2_duration RETRY_TOKEN_LIFE = 10 * NGTCP2_SECONDS;
constexpr std::size_t MAX_GSO_PACKETS = 64;
constexpr double MAX_BURST = 64 * 1024;
constexpr std::size_t MAX_PACKET = 1500;
constexpr std::size_t MAX_INITIAL = 1500;
constexpr std::size_t STREAM_VECS = 16;
constexpr std::size_t CHUNK_MIN = 4096;
constexpr std::size_t MAX_SPARE_CHUNKS = 16;  // chunk buffers kept per stream and way (sending: while bytes are queued)
constexpr auto MAX_CLOSING_PERIOD = std::chrono::seconds(1);
// Flow control: what the peer may send before we read, per stream and per connection, and how
// far ngtcp2 may grow the windows for a fast reader.
constexpr std::uint64_t STREAM_WINDOW = 2u << 20;
constexpr std::uint64_t CONNECTION_WINDOW = 8u << 20;
constexpr std::uint64_t MAX_STREAM_WINDOW = 16u << 20;
constexpr std::uint64_t MAX_CONNECTION_WINDOW = 24u << 20;

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

ngtcp2_cid random_cid(std::size_t length) {
  ngtcp2_cid cid{};
  cid.datalen = length;
  base::random_bytes(std::span(cid.data, length));
  return cid;
}

asio::ip::udp::endpoint to_endpoint(const sockaddr* sa) {
  asio::ip::udp::endpoint endpoint;
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    asio::ip::address_v6 v6(bytes, in6->sin6_scope_id);
    asio::ip::address address = v6;
    if (v6.is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return {address, ntohs(in6->sin6_port)};
  }
  if (sa->sa_family == AF_INET) {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    return {asio::ip::address_v4(ntohl(in4->sin_addr.s_addr)), ntohs(in4->sin_port)};
  }
  return endpoint;
}

// The socket address for `endpoint` on a socket of the given family (IPv4 is mapped into IPv6).
socklen_t to_sockaddr(const asio::ip::udp::endpoint& endpoint, bool ipv6, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  auto address = endpoint.address();
  if (ipv6) {
    auto v6 = address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6();
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port());
    auto bytes = v6.to_bytes();
    std::memcpy(&in6->sin6_addr, bytes.data(), 16);
    in6->sin6_scope_id = v6.scope_id();
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(endpoint.port());
  in4->sin_addr.s_addr = htonl(address.to_v4().to_uint());
  return sizeof(sockaddr_in);
}

ngtcp2_path make_path(const EndpointCore& endpoint, const sockaddr* remote, socklen_t remote_len) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(endpoint.local_sockaddr());
  path.local.addrlen = endpoint.local_len();
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(remote);
  path.remote.addrlen = remote_len;
  return path;
}

std::string transport_text(const ngtcp2_connection_close_error& error) {
  if (error.reason && error.reasonlen) return std::string(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  return {};
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks: each forwards to its ConnCore.

ConnCore& core(void* user_data) { return *static_cast<ConnCore*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn(); }

int verify_callback(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnCore*>(ref->user_data)->verify_peer(session);
}

int handshake_completed(ngtcp2_conn*, void* user_data) { return core(user_data).on_handshake_completed(); }
int handshake_confirmed(ngtcp2_conn*, void* user_data) { return core(user_data).on_handshake_confirmed(); }

int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                     std::size_t size, void* user_data, void* stream_data) {
  return core(user_data).on_recv_stream_data(flags, id, data, size, stream_data);
}
int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* user_data,
                             void* stream_data) {
  return core(user_data).on_acked(id, offset, size, stream_data);
}
int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) { return core(user_data).on_stream_open(id); }
int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data, void* stream_data) {
  return core(user_data).on_stream_close(id, stream_data);
}
int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                 void* stream_data) {
  return core(user_data).on_stream_reset(id, code, stream_data);
}
int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void* stream_data) {
  return core(user_data).on_extend_max_stream_data(id, stream_data);
}
int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
  return core(user_data).on_extend_max_local_bidi();
}
void rand_callback(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  base::random_bytes(std::span(dest, size));
}
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user_data) {
  return core(user_data).on_new_connection_id(cid, token, length);
}
int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  return core(user_data).on_remove_connection_id(cid);
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed;
  cb.handshake_confirmed = handshake_confirmed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  cb.rand = rand_callback;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  // No stream_stop_sending: ngtcp2 calls it when this side stops reading, which leaves this
  // side's sending as it was. A peer's STOP_SENDING shows as NGTCP2_ERR_STREAM_SHUT_WR on the
  // next write, and as the stream's close once both sides are done.
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

// The most bytes one write may send together, at the pacing rate. This ngtcp2 sizes a burst by
// the smallest RTT seen, which on a LAN or loopback (tens of microseconds) leaves its floor of
// ten packets, and a fast transfer then spends its network thread on three times the system
// calls; a millisecond of pacing, up to 64 KiB, is the burst that congestion control means (and
// what later ngtcp2 releases give). The pacer still spaces the bursts to the same rate.
std::size_t burst_bytes(ngtcp2_conn* conn) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  const double millisecond = stat.pacing_rate * static_cast<double>(NGTCP2_MILLISECONDS);
  if (!(millisecond > 0)) return stat.send_quantum;  // no rate yet
  return std::max(stat.send_quantum, static_cast<std::size_t>(std::min(millisecond, MAX_BURST)));
}

void make_settings(const EndpointOptions& options, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic_now(*options.clock);
  settings.max_window = MAX_CONNECTION_WINDOW;
  settings.max_stream_window = MAX_STREAM_WINDOW;
  // BBR v2 rather than the default CUBIC: this ngtcp2's CUBIC stops growing the window at 2.89
  // times the best delivery rate over the smallest RTT seen, so one quick acknowledgement on a
  // busy machine caps the window far below what the usual RTT needs (on loopback it held a
  // transfer at 48 KB in flight, under half the link's speed, with no loss at all).
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(nanoseconds(options.handshake_timeout).count());

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = STREAM_WINDOW;
  params.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = CONNECTION_WINDOW;
  params.initial_max_streams_bidi = options.max_incoming_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(nanoseconds(options.idle_timeout).count());
  params.active_connection_id_limit = 4;
}

// The user message of a failed handshake, from what the peer or we sent.
Error handshake_error(const CloseReason& reason, bool id_mismatch, const std::string& alpn) {
  if (id_mismatch) return Error("The peer is not the endpoint that was dialled.", ErrorKind::Invalid);
  switch (reason.kind) {
    case CloseReason::Kind::IdleTimeout:
      return Error("The connection attempt timed out.", ErrorKind::Timeout);
    case CloseReason::Kind::PeerClose:
    case CloseReason::Kind::LocalClose:
      return Error("The connection was closed.", ErrorKind::Closed).with_cause(reason.describe());
    case CloseReason::Kind::TransportError:
      break;
  }
  if (reason.code == NGTCP2_CONNECTION_REFUSED) return Error("The peer refused the connection.", ErrorKind::Closed);
  if (reason.code == NGTCP2_CRYPTO_ERROR + 120)  // TLS alert no_application_protocol
    return Error("The peer does not accept the protocol \"" + alpn + "\".", ErrorKind::Invalid);
  if (reason.code >= NGTCP2_CRYPTO_ERROR && reason.code < NGTCP2_CRYPTO_ERROR + 256)
    return Error("The secure handshake failed.", ErrorKind::Invalid).with_cause(reason.describe());
  return Error("The connection failed.", ErrorKind::Closed).with_cause(reason.describe());
}

}  // namespace

asio::ip::udp::endpoint PendingCore::remote() const { return to_endpoint(reinterpret_cast<const sockaddr*>(&from)); }

// ---------------------------------------------------------------------------------------------
// ConnCore

ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep, bool server)
    : endpoint(std::move(ep)), server_(server), timer_(endpoint->options.clock->make_timer(endpoint->executor)) {
  ngtcp2_connection_close_error_default(&last_error_);
  ref_.get_conn = get_conn;
  ref_.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

Status ConnCore::init_client_locked(const EndpointId& expected, const sockaddr* remote, socklen_t remote_len,
                                    const std::string& alpn) {
  expected_ = expected;
  remote_id_ = expected;
  alpn_ = alpn;

  auto dcid = random_cid(18);
  auto scid = random_cid(CID_LENGTH);
  auto path = make_path(*endpoint, remote, remote_len);
  auto callbacks = make_callbacks(false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(endpoint->options, settings, params);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return fail(Error("Couldn't start the connection.", ErrorKind::System).with_cause(ngtcp2_strerror(rv)));
  }
  auto session = new_client_session(*endpoint->tls, alpn, &ref_, verify_callback);
  if (!session) return fail(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(nanoseconds(endpoint->options.keep_alive).count()));
  register_cid_locked(scid);
  return {};
}

Status ConnCore::init_server_locked(const PendingCore& pending) {
  auto scid = random_cid(CID_LENGTH);
  auto path = make_path(*endpoint, reinterpret_cast<const sockaddr*>(&pending.from), pending.from_len);
  auto callbacks = make_callbacks(true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(endpoint->options, settings, params);
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(nanoseconds(endpoint->options.accept_handshake_timeout).count());
  params.original_dcid = pending.original_dcid;
  if (!pending.token.empty()) {
    // The dialler came back with our Retry token: its address is proven.
    settings.token = ngtcp2_vec{const_cast<std::uint8_t*>(pending.token.data()), pending.token.size()};
    params.retry_scid = pending.header.dcid;
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, endpoint->reset_secret.data(),
                                               endpoint->reset_secret.size(), &scid);
  if (int rv = ngtcp2_conn_server_new(&conn_, &pending.header.scid, &scid, &path, pending.header.version, &callbacks,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return fail(Error("Couldn't accept the connection.", ErrorKind::System).with_cause(ngtcp2_strerror(rv)));
  }
  auto session = new_server_session(*endpoint->tls, endpoint->alpns, &ref_, verify_callback);
  if (!session) return fail(session.error());
  session_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(nanoseconds(endpoint->options.keep_alive).count()));
  register_cid_locked(scid);
  register_cid_locked(pending.header.dcid);  // the client sends its Initials here until it hears from us
  initial_dcid_ = cid_key(pending.header.dcid);
  return {};
}

void ConnCore::register_cid_locked(const ngtcp2_cid& cid) {
  auto key = cid_key(cid);
  cids_.push_back(key);
  endpoint->register_cid_locked(key, shared_from_this());
}

// ngtcp2's current path, which follows a peer whose address changed (a NAT may rebind).
asio::ip::udp::endpoint ConnCore::remote_address() const {
  if (!conn_) return {};
  return to_endpoint(ngtcp2_conn_get_path(conn_)->remote.addr);
}

int ConnCore::verify_peer(gnutls_session_t session) {
  auto key = peer_key(session);
  if (!key) return -1;
  EndpointId id(*key);
  if (expected_ && id != *expected_) {
    id_mismatch_ = true;
    return -1;
  }
  remote_id_ = id;
  return 0;
}

int ConnCore::on_handshake_completed() {
  alpn_ = negotiated_alpn(session_);
  if (server_) {
    // A server's handshake is confirmed when it completes (ngtcp2 reports no confirmation).
    established_ = true;
    state_waiters.wake_all();
  }
  return 0;
}

int ConnCore::on_handshake_confirmed() {
  established_ = true;
  state_waiters.wake_all();
  return 0;
}

void ConnCore::on_datagram_locked(const std::uint8_t* data, std::size_t size, const sockaddr* from,
                                  socklen_t from_len) {
  if (removed_ || !conn_) return;
  if (closing_) {
    // In the closing period every packet is answered with the close again (a few times).
    if (!close_packet_.empty() && close_resends_ < 8) {
      ++close_resends_;
      const auto& to = ngtcp2_conn_get_path(conn_)->remote;
      endpoint->send_locked(*this, to.addr, to.addrlen, close_packet_.data(), close_packet_.size(), 0);
    }
    return;
  }
  auto path = make_path(*endpoint, from, from_len);
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, size, endpoint->now());
  if (rv == 0) {
    heard_peer_ = true;
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_draining_locked();
      return;
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN:
      end_locked(CloseReason{CloseReason::Kind::TransportError, NGTCP2_INTERNAL_ERROR, to_bytes(ngtcp2_strerror(rv))});
      remove_locked();
      return;
    case NGTCP2_ERR_CRYPTO:
      if (!last_error_.error_code)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&last_error_, ngtcp2_conn_get_tls_alert(conn_),
                                                                    nullptr, 0);
      fail_locked(rv);
      return;
    default:
      fail_locked(rv);
  }
}

void ConnCore::fail_locked(int liberr) {
  if (closing_ || removed_) return;
  if (!last_error_.error_code)
    ngtcp2_connection_close_error_set_transport_error_liberr(&last_error_, liberr, nullptr, 0);
  send_close_locked();
  CloseReason reason{CloseReason::Kind::TransportError, last_error_.error_code, to_bytes(ngtcp2_strerror(liberr))};
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) reason.kind = CloseReason::Kind::IdleTimeout;
  end_locked(std::move(reason));
  closing_ = true;
  arm_timer_locked();
}

void ConnCore::send_close_locked() {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  std::uint8_t buffer[MAX_PACKET];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, buffer, sizeof(buffer), &last_error_,
                                              endpoint->now());
  if (n <= 0) return;
  close_packet_.assign(buffer, buffer + n);
  endpoint->send_locked(*this, ps.path.remote.addr, ps.path.remote.addrlen, close_packet_.data(),
                        close_packet_.size(), 0);
}

void ConnCore::enter_draining_locked() {
  ngtcp2_connection_close_error error{};
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  CloseReason reason;
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      reason.kind = CloseReason::Kind::PeerClose;
      reason.reason = to_bytes(transport_text(error));
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      reason.kind = CloseReason::Kind::IdleTimeout;
      break;
    default:
      reason.kind = CloseReason::Kind::TransportError;
      reason.reason = to_bytes(transport_text(error));
  }
  reason.code = error.error_code;
  end_locked(std::move(reason));
  closing_ = true;
  close_packet_.clear();
  arm_timer_locked();
}

void ConnCore::close_locked(CloseReason::Kind kind, std::uint64_t code, std::string_view text) {
  if (closing_ || removed_) return;
  ngtcp2_connection_close_error_set_application_error(
      &last_error_, code, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  send_close_locked();
  end_locked(CloseReason{kind, code, to_bytes(text)});
  closing_ = true;
  arm_timer_locked();
}

void ConnCore::end_locked(CloseReason reason) {
  if (!reason_) reason_ = std::move(reason);
  if (!established_ && !failure_) failure_ = handshake_error(*reason_, id_mismatch_, alpn_);
  state_waiters.wake_all();
  accept_waiters.wake_all();
  open_waiters.wake_all();
  for (auto& [id, stream] : streams_) {
    stream->readers.wake_all();
    stream->writers.wake_all();
  }
  for (auto& stream : incoming_) stream->readers.wake_all();
}

void ConnCore::remove_locked() {
  if (removed_) return;
  auto self = shared_from_this();
  removed_ = true;
  closing_ = true;
  if (!reason_) end_locked(CloseReason{CloseReason::Kind::LocalClose, 0, {}});
  for (const auto& key : cids_) endpoint->unregister_cid_locked(key);
  cids_.clear();
  // A dialler still retransmitting its first packets hears a refusal, not silence.
  if (server_ && !established_ && !initial_dcid_.empty()) endpoint->remember_refused_locked(initial_dcid_);
  timer_->cancel();
  endpoint->forget_locked(self);
}

Error ConnCore::closed_error() const {
  if (failure_ && !established_) return *failure_;
  Error error("The connection was closed.", ErrorKind::Closed);
  if (reason_) error.with_cause(reason_->describe());
  return error;
}

void ConnCore::arm_timer_locked() {
  if (!removed_ && !closing_) arm_timer_locked(ngtcp2_conn_get_expiry(conn_));
  else arm_timer_locked(UINT64_MAX);
}

void ConnCore::arm_timer_locked(ngtcp2_tstamp expiry) {
  if (removed_) return;
  if (closing_) {
    if (closing_armed_) return;
    closing_armed_ = true;
    auto period = conn_ ? nanoseconds(3 * ngtcp2_conn_get_pto(conn_)) : nanoseconds(0);
    period = std::min<nanoseconds>(period, MAX_CLOSING_PERIOD);
    expiry = endpoint->now() + static_cast<ngtcp2_tstamp>(period.count());
  } else {
    // A timer that fires earlier than needed is harmless (ngtcp2 handles nothing yet and the
    // pump re-arms it), so it is moved only to an earlier time: re-arming at every pump costs a
    // system call each time.
    if (armed_ != UINT64_MAX && expiry >= armed_) return;
  }
  armed_ = expiry;
  if (expiry == UINT64_MAX) {
    timer_->cancel();
    return;
  }
  timer_->arm(runtime::Clock::time_point(nanoseconds(expiry)), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ConnCore::on_timer() {
  auto self = shared_from_this();
  std::lock_guard lock(*endpoint->mutex);
  armed_ = UINT64_MAX;
  if (removed_) return;
  if (closing_) {
    remove_locked();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, endpoint->now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end_locked(CloseReason{CloseReason::Kind::IdleTimeout, 0, {}});
    remove_locked();
    return;
  }
  if (rv != 0) {
    fail_locked(rv);
    return;
  }
  pump_locked();
}

void ConnCore::pump_locked() {
  if (removed_ || closing_ || !conn_) return;
  if (endpoint->send_blocked()) {
    endpoint->waiting_writers_.push_back(weak_from_this());
    arm_timer_locked();
    return;
  }
  auto expiry = write_packets_locked();
  if (closing_ || removed_) return;
  if (const auto now = endpoint->now(); expiry <= now) {
    // Already due, most often the pacing slot of the batch before, read before this batch's pacing
    // update: handled here, as the timer would only fire at once, at the price of two system calls
    // and a wake-up of the loop for each batch. An idle connection is left to the timer, which
    // keeps the connection alive while it removes it.
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0 && rv != NGTCP2_ERR_IDLE_CLOSE) {
      fail_locked(rv);
      return;
    }
    // What is due goes out now, unless a repump is on the way (a batch cut short, which writes the
    // rest after other work) or the socket is full: the endpoint pumps again once it drains.
    const bool later = repump_posted_ || endpoint->send_blocked();
    if (rv == 0) expiry = later ? ngtcp2_conn_get_expiry(conn_) : write_packets_locked();
    if (closing_ || removed_) return;
  }
  arm_timer_locked(expiry);
}

void ConnCore::make_sendable_locked(StreamCore& stream) {
  if (stream.in_sendable || stream.send_closed || stream.closed || stream.flow_blocked) return;
  if (stream.handed == stream.written && (!stream.fin_queued || stream.fin_handed)) return;
  auto it = streams_.find(stream.id);
  if (it == streams_.end()) return;
  stream.in_sendable = true;
  sendable_.push_back(it->second);
}

std::size_t ConnCore::gather_locked(StreamCore& stream, ngtcp2_vec* vecs, std::size_t max, std::size_t bytes,
                                    bool& fin) {
  std::size_t count = 0, gathered = 0;
  auto it = std::upper_bound(stream.chunks.begin(), stream.chunks.end(), stream.handed,
                             [](std::uint64_t offset, const StreamCore::Chunk& c) { return offset < c.offset; });
  if (it != stream.chunks.begin()) --it;
  // One packet's worth: ngtcp2 takes no more per call.
  for (; it != stream.chunks.end() && count < max && gathered < bytes; ++it) {
    std::uint64_t begin = std::max(it->offset, stream.handed);
    std::uint64_t end = it->offset + it->size;
    if (begin >= end) continue;
    // ngtcp2 only reads the bytes; its vector type is simply not const.
    vecs[count].base = const_cast<std::uint8_t*>(it->base) + (begin - it->offset);
    vecs[count].len = static_cast<std::size_t>(end - begin);
    gathered += vecs[count].len;
    ++count;
  }
  fin = stream.fin_queued && it == stream.chunks.end();
  return count;
}

void ConnCore::handed_locked(StreamCore& stream, std::size_t bytes, bool fin) {
  stream.handed += bytes;
  if (fin && stream.handed == stream.written) stream.fin_handed = true;
  // Round robin: the stream goes to the back, or leaves the list when it has nothing more.
  if (!sendable_.empty() && sendable_.front().get() == &stream) {
    auto entry = std::move(sendable_.front());
    sendable_.pop_front();
    bool more = stream.handed < stream.written || (stream.fin_queued && !stream.fin_handed);
    if (more) {
      sendable_.push_back(std::move(entry));
    } else {
      stream.in_sendable = false;
    }
  }
}

ngtcp2_tstamp ConnCore::write_packets_locked() {
  const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t max_packets = std::clamp<std::size_t>(burst_bytes(conn_) / max_size, 1, MAX_GSO_PACKETS);
  auto& tx = endpoint->tx;
  if (tx.size() < MAX_GSO_PACKETS * MAX_PACKET) tx.resize(MAX_GSO_PACKETS * MAX_PACKET);
  std::uint8_t* buffer = tx.data();
  std::size_t used = 0, segment = 0, packets = 0;
  const auto now = endpoint->now();
  // Each packet goes where ngtcp2 says (the peer's address may change); a batch has one address.
  ngtcp2_path_storage ps, batch_ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_path_storage_zero(&batch_ps);
  ngtcp2_vec vecs[STREAM_VECS];

  auto flush = [&] {
    const auto& to = batch_ps.path.remote;
    if (used) endpoint->send_locked(*this, to.addr, to.addrlen, buffer, used, segment);
    bytes_sent_ += used;
    used = 0;
  };
  // A batch cut short of what ngtcp2 has: continue after other work had its turn.
  auto repump = [&] {
    if (repump_posted_) return;
    repump_posted_ = true;
    asio::post(endpoint->executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(*self->endpoint->mutex);
        self->repump_posted_ = false;
        self->pump_locked();
      }
    });
  };

  // ngtcp2 tells of a peer's STOP_SENDING only by failing a write to the stream, and a stream
  // waiting for a window is not written: after each packet from the peer they try again.
  if (heard_peer_) {
    heard_peer_ = false;
    for (auto& [id, waiting] : streams_) {
      if (!waiting->flow_blocked) continue;
      waiting->flow_blocked = false;
      make_sendable_locked(*waiting);
    }
  }

  for (;;) {
    StreamCore* stream = nullptr;
    std::size_t count = 0;
    bool fin = false;
    bool no_window = false;  // the connection's window is used up
    while (!sendable_.empty()) {
      auto& front = *sendable_.front();
      bool has_bytes = front.handed < front.written;
      bool has_fin = front.fin_queued && !front.fin_handed;
      if (front.send_closed || front.closed || front.flow_blocked || (!has_bytes && !has_fin)) {
        front.in_sendable = false;
        sendable_.pop_front();
        continue;
      }
      // Without a window ngtcp2 takes none of the bytes, but the write still fails if the peer
      // stopped the stream.
      no_window = has_bytes && ngtcp2_conn_get_max_data_left(conn_) == 0;
      stream = &front;
      count = gather_locked(front, vecs, STREAM_VECS, max_size, fin);
      break;
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize accepted = -1;
    ngtcp2_pkt_info info{};
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer + used, max_size, &accepted, flags,
                                       stream ? stream->id : -1, vecs, count, now);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          stream->flow_blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          // The peer stopped the stream before this side heard of it: a writer waiting for
          // acknowledgements must learn it now.
          stream->send_closed = true;
          stream->writers.wake_all();
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          handed_locked(*stream, static_cast<std::size_t>(accepted), fin);
          continue;
        default:
          flush();
          fail_locked(static_cast<int>(n));
          return UINT64_MAX;
      }
    }
    if (stream && accepted >= 0) handed_locked(*stream, static_cast<std::size_t>(accepted), fin);
    if (no_window) {
      stream->flow_blocked = true;
      if (n == 0) continue;  // the other streams may still send their ends, or be stopped
    }
    if (n == 0) {
      flush();
      break;
    }
    auto size = static_cast<std::size_t>(n);
    if (packets == 0) {
      segment = size;
      ngtcp2_path_copy(&batch_ps.path, &ps.path);
    } else if (size > segment || (segment > path_max && size != segment) ||
               !ngtcp2_path_eq(&batch_ps.path, &ps.path)) {
      // This packet cannot join the batch: send the batch, then this one alone.
      std::size_t batch = used;
      flush();
      std::memmove(buffer, buffer + batch, size);
      ngtcp2_path_copy(&batch_ps.path, &ps.path);
      used = size;
      segment = size;
      flush();
      repump();
      break;
    }
    used += size;
    ++packets;
    if (packets == max_packets || size < segment) {
      flush();
      repump();
      break;
    }
  }
  // The timer is armed from the expiry before the pacing update: a write that ended with nothing
  // left to send needs no wake at the next pacing slot, and one that was cut short has a repump
  // on the way. (Armed at the pacing slot, a connection that just sent an acknowledgement would
  // wake again at once for nothing.) The expiry may still hold the slot of the batch before, long
  // passed: the pump handles that at once.
  const auto expiry = ngtcp2_conn_get_expiry(conn_);
  // Pacing starts once the connection is established. Paced from the first flight on, with the
  // initial RTT estimate of a third of a second, each handshake flight would wait tens of
  // milliseconds, and a close written at once after the handshake would overtake the packet that
  // confirms it to the dialler.
  if (established_) ngtcp2_conn_update_pkt_tx_time(conn_, now);
  return expiry;
}

// --- streams ---------------------------------------------------------------------------------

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
      // Kept for the chunks still to come: a reader that catches up frees many at once, and
      // given back to the system they would be faulted in again page by page.
      if (!stream.fin_received && front.capacity() >= CHUNK_MAX && stream.spare_received.size() < MAX_SPARE_CHUNKS) {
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

int ConnCore::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  *cid = random_cid(length);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, endpoint->reset_secret.data(), endpoint->reset_secret.size(),
                                                   cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  register_cid_locked(*cid);
  return 0;
}

int ConnCore::on_remove_connection_id(const ngtcp2_cid* cid) {
  auto key = cid_key(*cid);
  std::erase(cids_, key);
  endpoint->unregister_cid_locked(key);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// EndpointCore

EndpointCore::EndpointCore(asio::any_io_executor ex) : executor(ex), socket_(ex) {}

EndpointCore::~EndpointCore() = default;

Result<std::shared_ptr<EndpointCore>> EndpointCore::create(asio::any_io_executor executor,
                                                           const crypto::SecretKey& secret,
                                                           std::vector<std::string> alpns, EndpointOptions options) {
  if (alpns.empty()) return fail("An endpoint needs at least one protocol.", ErrorKind::Invalid);
  for (const auto& alpn : alpns)
    if (alpn.empty() || alpn.size() > 255) return fail("A protocol identifier has 1 to 255 bytes.", ErrorKind::Invalid);

  auto core = std::shared_ptr<EndpointCore>(new EndpointCore(executor));
  auto pair = crypto::key_pair_from_seed(secret);
  core->id = EndpointId(pair.public_key);
  core->alpns = std::move(alpns);
  core->options = options;
  if (core->options.clock == nullptr) core->options.clock = &runtime::real_clock();
  base::random_bytes(core->reset_secret);
  base::random_bytes(core->token_secret);
  auto tls = TlsIdentity::create(secret, pair.public_key);
  if (!tls) return fail(tls.error());
  core->tls = *tls;

  asio::error_code ec;
  auto& socket = core->socket_;
  socket.open(asio::ip::udp::v6(), ec);
  if (!ec) {
    socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind({asio::ip::address_v6::any(), options.port}, ec);
    if (ec) socket.close();
  }
  if (ec || !socket.is_open()) {
    core->ipv6_ = false;
    ec.clear();
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind({asio::ip::address_v4::any(), options.port}, ec);
  }
  if (ec) return fail(Error("Couldn't open the network socket.", ErrorKind::System).with_cause(ec.message()));
  socket.non_blocking(true, ec);
  auto local = socket.local_endpoint(ec);
  if (ec) return fail(Error("Couldn't open the network socket.", ErrorKind::System).with_cause(ec.message()));
  core->port_ = local.port();
  core->local_len_ = to_sockaddr(local, core->ipv6_, core->local_);
  // Room for bursts at full speed.
  int size = 8 << 20;
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  core->io_ = std::make_unique<UdpIo>(socket.native_handle(), options.segmentation_offload);
  return core;
}

void EndpointCore::start() {
  // The loop holds the endpoint until its socket closes. A loop that fails leaves an endpoint
  // that hears nothing: it is closed, so its connections and accept() end instead of waiting.
  auto loop = [](std::shared_ptr<EndpointCore> self) -> asio::awaitable<void> { co_await self->receive_loop(); };
  runtime::spawn_detached(executor, loop(shared_from_this()), [weak = weak_from_this()](const Error& error) {
    std::fprintf(stderr, "network endpoint stopped receiving: %s\n", error.describe().c_str());
    if (auto self = weak.lock()) {
      std::lock_guard lock(*self->mutex);
      self->close_locked();
    }
  });
}

asio::awaitable<void> EndpointCore::receive_loop() {
  std::vector<std::shared_ptr<ConnCore>> touched;
  // The wait starts under the lock: shut_down() closes the socket from whichever thread lets go
  // of the endpoint last, and an asio socket takes no two calls at once. Once closed, the wait
  // ends at once with an error.
  auto wait_readable = [this](auto token) {
    return asio::async_initiate<decltype(token), void(asio::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(*mutex);
          socket_.async_wait(asio::ip::udp::socket::wait_read, std::move(handler));
        },
        token);
  };
  for (;;) {
    asio::error_code ec;
    co_await wait_readable(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::lock_guard lock(*mutex);
    if (!socket_.is_open()) co_return;
    // Read in rounds, pumping between them so acknowledgements go out while data keeps coming.
    for (int round = 0; round < 8; ++round) {
      bool any = io_->receive_batch([&](const UdpIo::Datagram& datagram) { on_datagram_locked(datagram, touched); });
      for (auto& conn : touched) conn->pump_locked();
      touched.clear();
      if (!any) break;
    }
  }
}

void EndpointCore::on_datagram_locked(const UdpIo::Datagram& datagram,
                                      std::vector<std::shared_ptr<ConnCore>>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data, datagram.size, CID_LENGTH);
  if (rv != 0) return;  // version negotiation is never needed between two of us
  const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid_.find(key); it != by_cid_.end()) {
    auto conn = it->second;
    conn->on_datagram_locked(datagram.data, datagram.size, datagram.from, datagram.from_len);
    if (touched.empty() || touched.back() != conn) {
      if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
    }
    return;
  }
  if (auto it = pending_by_dcid_.find(key); it != pending_by_dcid_.end()) {
    if (it->second->packets.size() < MAX_PENDING_PACKETS && datagram.size <= MAX_INITIAL)
      it->second->packets.emplace_back(datagram.data, datagram.data + datagram.size);
    return;
  }
  if (!(datagram.data[0] & 0x80)) return;  // a short header for no connection we know
  // A first flight is about one MTU; anything larger is not from a peer of ours and would only
  // take memory while it waits for accept().
  if (datagram.size > MAX_INITIAL) return;
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, datagram.data, datagram.size) != 0) return;
  if (closed || queue_.size() >= MAX_PENDING ||
      std::find(refused_.begin(), refused_.end(), key) != refused_.end()) {
    refuse_header_locked(header, datagram.from, datagram.from_len);
    return;
  }
  ngtcp2_cid original_dcid = header.dcid;
  const bool has_token = header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (has_token &&
      ngtcp2_crypto_verify_retry_token(&original_dcid, header.token.base, header.token.len, token_secret.data(),
                                       token_secret.size(), header.version, datagram.from, datagram.from_len,
                                       &header.dcid, RETRY_TOKEN_LIFE, now()) != 0) {
    // A dialler with a bad token would not take a second Retry: said at once.
    refuse_header_locked(header, datagram.from, datagram.from_len, NGTCP2_INVALID_TOKEN);
    return;
  }
  const std::size_t in_progress = handshakes_locked();
  if (!has_token && in_progress >= RETRY_ABOVE) {
    send_retry_locked(header, datagram.from, datagram.from_len);
    return;
  }
  if (in_progress >= MAX_HANDSHAKES) {
    refuse_header_locked(header, datagram.from, datagram.from_len);
    return;
  }
  auto pending = std::make_shared<PendingCore>();
  pending->header = header;
  pending->original_dcid = original_dcid;
  if (has_token) pending->token.assign(header.token.base, header.token.base + header.token.len);
  std::memcpy(&pending->from, datagram.from, datagram.from_len);
  pending->from_len = datagram.from_len;
  pending->packets.emplace_back(datagram.data, datagram.data + datagram.size);
  pending_by_dcid_[std::string(key)] = pending;
  queue_.push_back(std::move(pending));
  accept_waiters.wake_all();
}

std::shared_ptr<PendingCore> EndpointCore::take_pending_locked() {
  while (!queue_.empty()) {
    auto pending = std::move(queue_.front());
    queue_.pop_front();
    if (!pending->answered) return pending;
  }
  return nullptr;
}

std::size_t EndpointCore::handshakes_locked() const {
  std::size_t count = pending_by_dcid_.size();
  for (const auto& conn : connections) {
    if (conn->server_ && !conn->established_ && !conn->reason_) ++count;
  }
  return count;
}

void EndpointCore::send_retry_locked(const ngtcp2_pkt_hd& header, const sockaddr* to, socklen_t to_len) {
  const ngtcp2_cid retry_scid = random_cid(CID_LENGTH);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const auto token_len = ngtcp2_crypto_generate_retry_token(token, token_secret.data(), token_secret.size(),
                                                            header.version, to, to_len, &retry_scid, &header.dcid,
                                                            now());
  if (token_len < 0) return;
  std::uint8_t buffer[MAX_PACKET];
  const auto n = ngtcp2_crypto_write_retry(buffer, sizeof(buffer), header.version, &header.scid, &retry_scid,
                                           &header.dcid, token, static_cast<std::size_t>(token_len));
  if (n <= 0) return;
  std::size_t sent = 0;
  io_->send(to, to_len, buffer, static_cast<std::size_t>(n), 0, sent);
}

void EndpointCore::refuse_header_locked(const ngtcp2_pkt_hd& header, const sockaddr* to, socklen_t to_len,
                                        std::uint64_t code) {
  std::uint8_t buffer[MAX_PACKET];
  auto n = ngtcp2_crypto_write_connection_close(buffer, sizeof(buffer), header.version, &header.scid, &header.dcid,
                                                code, nullptr, 0);
  if (n <= 0) return;
  std::size_t sent = 0;
  io_->send(to, to_len, buffer, static_cast<std::size_t>(n), 0, sent);
  remember_refused_locked(cid_key(header.dcid));
}

void EndpointCore::remember_refused_locked(const std::string& key) {
  if (std::find(refused_.begin(), refused_.end(), key) != refused_.end()) return;
  refused_.push_back(key);
  if (refused_.size() > MAX_REFUSED) refused_.pop_front();
}

void EndpointCore::refuse_locked(PendingCore& pending) {
  if (pending.answered) return;
  pending.answered = true;
  pending_by_dcid_.erase(cid_key(pending.header.dcid));
  if (socket_.is_open())
    refuse_header_locked(pending.header, reinterpret_cast<const sockaddr*>(&pending.from), pending.from_len);
}

Result<std::shared_ptr<ConnCore>> EndpointCore::accept_locked(PendingCore& pending) {
  if (pending.answered) return fail("The connection attempt was already answered.", ErrorKind::Invalid);
  if (closed) {
    refuse_locked(pending);
    return fail("The endpoint is closed.", ErrorKind::Closed);
  }
  pending.answered = true;
  pending_by_dcid_.erase(cid_key(pending.header.dcid));
  auto conn = std::make_shared<ConnCore>(shared_from_this(), true);
  connections.insert(conn);
  if (auto status = conn->init_server_locked(pending); !status) {
    conn->remove_locked();
    return fail(status.error());
  }
  for (auto& packet : pending.packets)
    conn->on_datagram_locked(packet.data(), packet.size(), reinterpret_cast<const sockaddr*>(&pending.from),
                             pending.from_len);
  pending.packets.clear();
  conn->pump_locked();
  // Nothing sent while the socket is full only means the answer waits for it; an attempt that
  // turns out to be junk then ends at the handshake time-out.
  if (conn->removed_ || (conn->bytes_sent_ == 0 && !send_blocked())) {
    // Dropped, or nothing to answer: the first flight did not decrypt, so it came from no real
    // dialler. Said at once rather than after the handshake time-out.
    conn->end_locked(CloseReason{CloseReason::Kind::TransportError, NGTCP2_PROTOCOL_VIOLATION, {}});
    conn->remove_locked();
    return fail("The connection attempt was not valid.", ErrorKind::Invalid);
  }
  return conn;
}

Result<std::shared_ptr<ConnCore>> EndpointCore::connect_locked(const EndpointId& peer,
                                                               const asio::ip::udp::endpoint& address,
                                                               const std::string& alpn) {
  if (closed) return fail("The endpoint is closed.", ErrorKind::Closed);
  if (alpn.empty() || alpn.size() > 255)
    return fail("A protocol identifier has 1 to 255 bytes.", ErrorKind::Invalid);
  if (!ipv6_ && address.address().is_v6())
    return fail("This computer has no IPv6 network.", ErrorKind::Invalid);
  sockaddr_storage remote;
  socklen_t remote_len = to_sockaddr(address, ipv6_, remote);
  auto conn = std::make_shared<ConnCore>(shared_from_this(), false);
  connections.insert(conn);
  if (auto status = conn->init_client_locked(peer, reinterpret_cast<const sockaddr*>(&remote), remote_len, alpn);
      !status) {
    conn->remove_locked();
    return fail(status.error());
  }
  conn->pump_locked();
  return conn;
}

void EndpointCore::send_locked(ConnCore& from, const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
                               std::size_t size, std::size_t segment) {
  if (!socket_.is_open()) return;
  if (blocked_) return;  // only close packets get here while blocked; the peer will time out
  std::size_t sent = 0;
  if (io_->send(to, to_len, data, size, segment, sent) != SendResult::WouldBlock) return;
  // Keep what did not go and send it first once the socket is writable.
  Blocked blocked;
  blocked.data.assign(data + sent, data + size);
  blocked.segment = segment;
  std::memcpy(&blocked.to, to, to_len);
  blocked.to_len = to_len;
  blocked_ = std::move(blocked);
  waiting_writers_.push_back(from.weak_from_this());
  wait_writable_locked();
}

void EndpointCore::wait_writable_locked() {
  if (write_wait_armed_ || !socket_.is_open()) return;
  write_wait_armed_ = true;
  socket_.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    std::lock_guard lock(*self->mutex);
    self->write_wait_armed_ = false;
    if (ec) return;
    self->flush_blocked_locked();
  });
}

void EndpointCore::flush_blocked_locked() {
  if (blocked_) {
    std::size_t sent = 0;
    auto& b = *blocked_;
    if (io_->send(reinterpret_cast<const sockaddr*>(&b.to), b.to_len, b.data.data(), b.data.size(), b.segment,
                  sent) == SendResult::WouldBlock) {
      b.data.erase(b.data.begin(), b.data.begin() + static_cast<std::ptrdiff_t>(sent));
      wait_writable_locked();
      return;
    }
    blocked_.reset();
  }
  auto writers = std::move(waiting_writers_);
  waiting_writers_.clear();
  for (auto& weak : writers) {
    if (auto conn = weak.lock()) conn->pump_locked();
    if (blocked_) {
      // Blocked again: the rest wait for the next round.
      for (auto& rest : writers)
        if (!rest.expired()) waiting_writers_.push_back(rest);
      break;
    }
  }
}

void EndpointCore::register_cid_locked(const std::string& key, const std::shared_ptr<ConnCore>& conn) {
  by_cid_[key] = conn;
}

void EndpointCore::unregister_cid_locked(const std::string& key) { by_cid_.erase(key); }

void EndpointCore::forget_locked(const std::shared_ptr<ConnCore>& conn) {
  connections.erase(conn);
  drain_waiters.wake_all();
}

void EndpointCore::close_locked() {
  if (closed) return;
  closed = true;
  while (auto pending = take_pending_locked()) refuse_locked(*pending);
  auto all = connections;
  for (auto& conn : all) conn->close_locked(CloseReason::Kind::LocalClose, 0, "");
  accept_waiters.wake_all();
}

void EndpointCore::shut_down() {
  std::vector<std::shared_ptr<ConnCore>> all;
  {
    std::lock_guard lock(*mutex);
    close_locked();
    all.assign(connections.begin(), connections.end());
    for (auto& conn : all) conn->remove_locked();
    asio::error_code ec;
    socket_.close(ec);
    blocked_.reset();
  }
  // `all` is released here, outside the lock.
}

// ---------------------------------------------------------------------------------------------

EndpointHandle::~EndpointHandle() {
  if (core) core->shut_down();
}

ConnHandle::~ConnHandle() {
  if (!core) return;
  {
    std::lock_guard lock(*core->endpoint->mutex);
    core->close_locked(CloseReason::Kind::LocalClose, 0, "");
  }
  core.reset();
  endpoint.reset();
}

}  // namespace ostrel::p2p::detail
