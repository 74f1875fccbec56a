#include "p2p/detail/endpoint_core.hpp"

#include <asio/ip/v6_only.hpp>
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

namespace {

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
constexpr std::size_t MAX_INITIAL = 1500;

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

}  // namespace

asio::ip::udp::endpoint PendingCore::remote() const { return to_endpoint(reinterpret_cast<const sockaddr*>(&from)); }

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
      // One reading of the clock serves the datagrams of a round: they arrived together, and a
      // reading per packet was 2% of the receiving side's time.
      std::optional<ngtcp2_tstamp> now;
      bool any = io_->receive_batch([&](const UdpIo::Datagram& datagram) {
        if (!now) now = this->now();
        on_datagram_locked(datagram, touched, *now);
      });
      for (auto& conn : touched) conn->pump_locked();
      touched.clear();
      if (!any) break;
    }
  }
}

void EndpointCore::on_datagram_locked(const UdpIo::Datagram& datagram, std::vector<std::shared_ptr<ConnCore>>& touched,
                                      ngtcp2_tstamp now) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data, datagram.size, CID_LENGTH);
  if (rv != 0) return;  // version negotiation is never needed between two of us
  const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto conn = route_locked(key)) {
    conn->on_datagram_locked(datagram.data, datagram.size, datagram.from, datagram.from_len, now);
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
                                       &header.dcid, RETRY_TOKEN_LIFE, now) != 0) {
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
  const ngtcp2_tstamp at = now();
  for (auto& packet : pending.packets)
    conn->on_datagram_locked(packet.data(), packet.size(), reinterpret_cast<const sockaddr*>(&pending.from),
                             pending.from_len, at);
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

void EndpointCore::unregister_cid_locked(const std::string& key) {
  by_cid_.erase(key);
  if (key == last_key_) {
    last_key_.clear();
    last_conn_.reset();
  }
}

std::shared_ptr<ConnCore> EndpointCore::route_locked(std::string_view key) {
  // A transfer's datagrams come in long runs for one connection id: the last one routed is
  // checked before the map.
  if (last_conn_ && key == last_key_) return last_conn_;
  auto it = by_cid_.find(key);
  if (it == by_cid_.end()) return nullptr;
  last_key_.assign(key);
  last_conn_ = it->second;
  return last_conn_;
}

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
    last_conn_.reset();
  }
  // `all` is released here, outside the lock.
}

}  // namespace ostrel::p2p::detail
