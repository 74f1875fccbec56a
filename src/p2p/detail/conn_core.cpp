#include "p2p/detail/conn_core.hpp"

#include <asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/random.hpp"
#include "p2p/detail/endpoint_core.hpp"
#include "p2p/detail/packet_protection.hpp"

namespace ostrel::p2p::detail {

using std::chrono::nanoseconds;

namespace {

constexpr std::size_t MAX_GSO_PACKETS = 64;
constexpr double MAX_BURST = 64 * 1024;
constexpr std::size_t STREAM_VECS = 16;
constexpr std::uint64_t PREFETCH_DISTANCE = 8 * 1024;  // a few packets ahead of the one being written
constexpr auto MAX_CLOSING_PERIOD = std::chrono::seconds(1);
// Flow control: what the peer may send before we read, per stream and per connection, and how
// far ngtcp2 may grow the windows for a fast reader.
constexpr std::uint64_t STREAM_WINDOW = 2u << 20;
constexpr std::uint64_t CONNECTION_WINDOW = 8u << 20;
constexpr std::uint64_t MAX_CONNECTION_WINDOW = 24u << 20;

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

// ngtcp2 copies each packet's bytes from the stream's chunks, which the reading threads filled
// on other cores a while ago: fetched line by line as the copy needs them, that copy was a fifth
// of a sending network thread. Each packet asks now for the bytes a few packets later, found
// from `chunk`, the one holding the packet's first byte.
void prefetch_ahead(const StreamCore& stream, std::deque<StreamCore::Chunk>::const_iterator chunk, std::size_t bytes) {
  const std::uint64_t from = stream.handed + PREFETCH_DISTANCE;
  while (chunk != stream.chunks.end() && chunk->offset + chunk->size <= from) ++chunk;
  if (chunk == stream.chunks.end() || chunk->offset > from) return;
  const std::uint8_t* begin = chunk->base + (from - chunk->offset);
  const std::uint8_t* end = begin + std::min<std::uint64_t>(bytes, chunk->offset + chunk->size - from);
  for (const std::uint8_t* line = begin; line < end; line += 64) __builtin_prefetch(line);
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
  cb.encrypt = encrypt_packet;
  cb.decrypt = decrypt_packet;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  cb.rand = rand_callback;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.update_key = update_packet_keys;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.delete_crypto_aead_ctx = delete_packet_aead;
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
                                  socklen_t from_len, ngtcp2_tstamp now) {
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
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, size, now);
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
  const auto first = it;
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
  prefetch_ahead(stream, first, bytes);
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

  // Once, on the dialling side: the first key update moves both directions onto our own packet
  // protection (packet_protection.hpp). ngtcp2 allows it once the handshake is confirmed and the
  // next keys are ready, so each write tries until it is done.
  if (!server_ && established_ && !keys_moved_) {
    keys_moved_ = !should_move_keys(conn_) || ngtcp2_conn_initiate_key_update(conn_, now) == 0;
  }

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

}  // namespace ostrel::p2p::detail
