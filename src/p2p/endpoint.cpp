/*
 * Turns the public handles into calls on the shared cores that hold the QUIC state. A call that
 * needs room, data or a new item loops: it takes the endpoint's mutex, tries the step, lets the
 * mutex go, sleeps in wait_until on the waiter list for that event, then tries again, since
 * another task may have got there first. Dropping a handle acts too: release() and refuse() tell
 * the core that a stream half or an attempt was abandoned. Dialling and accepting both end in
 * `confirmed`, which withholds the Connection until the handshake is settled.
 */
#include "p2p/endpoint.hpp"

#include <asio/this_coro.hpp>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "base/bytes.hpp"
#include "p2p/detail/quic.hpp"

namespace ostrel::p2p {

using detail::ConnCore;
using detail::ConnHandle;
using detail::EndpointCore;
using detail::EndpointHandle;
using detail::StreamCore;
using detail::wait_until;

namespace {

// The longest Endpoint::close waits for its connections to go, measured on the endpoint's clock;
// after that it shuts the core down with whatever is left.
constexpr auto CLOSE_DRAIN_LIMIT = std::chrono::seconds(1);

// The error of a half that holds no stream, because it was default-constructed or moved from.
Error stream_gone() { return Error("The stream is closed.", ErrorKind::Closed); }

}  // namespace

// The reason text is added only when there is one: a PeerClose with code 7 and "bye" gives `closed
// by the peer (code 7, "bye")`, and without text `closed by the peer (code 7)`.
std::string CloseReason::describe() const {
  std::string text(as_text(reason));
  switch (kind) {
    case Kind::LocalClose:
      return "closed here (code " + std::to_string(code) + (text.empty() ? ")" : ", \"" + text + "\")");
    case Kind::PeerClose:
      return "closed by the peer (code " + std::to_string(code) + (text.empty() ? ")" : ", \"" + text + "\")");
    case Kind::IdleTimeout:
      return "timed out";
    case Kind::TransportError:
      return "transport error " + std::to_string(code) + (text.empty() ? "" : ": " + text);
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new Kind is left out.
  return {};
}

// --- SendStream ------------------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}
// The move leaves both pointers of `other` empty, so its release() takes no lock. open_bi and
// accept_bi depend on that: they build and move the halves while holding the endpoint's mutex.
SendStream::SendStream(SendStream&& other) noexcept = default;
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  // Without this check a self-assignment would reset the stream and then move from emptied
  // pointers.
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}
SendStream::~SendStream() { release(); }

// Safe to repeat, since both pointers end up empty. A stream that was finished, or whose sending
// side has already ended, is left alone so that its queued bytes and end can still go out; any
// other is reset with code 0.
void SendStream::release() {
  if (stream_ && conn_) {
    auto& core = *conn_->core;
    std::lock_guard lock(*core.endpoint->mutex);
    if (!stream_->fin_queued && !stream_->send_closed) core.reset_locked(*stream_, 0);
  }
  stream_.reset();
  conn_.reset();  // outside the lock: the last handle closes the connection
}

std::int64_t SendStream::id() const { return stream_ ? stream_->id : -1; }

namespace {

// Why a stream takes no more writes, if it doesn't.
Status check_writable(const detail::ConnCore& core, const detail::StreamCore& stream) {
  // The caller holds the mutex. The connection's end comes first because it explains more than the
  // state of one stream. After that, `reset_here` tells a reset made on this side from a peer that
  // stopped reading, as both set `send_closed`.
  if (core.reason()) return fail(core.closed_error());
  if (stream.send_closed && !stream.reset_here) return fail("The peer stopped reading the stream.", ErrorKind::Closed);
  if (stream.send_closed) return fail("The stream was reset.", ErrorKind::Closed);
  if (stream.fin_queued) return fail("The stream is already finished.", ErrorKind::Closed);
  // Closed without our end: its sending side was ended by the peer, and nothing written now
  // would ever be acknowledged.
  if (stream.closed) return fail("The stream was reset.", ErrorKind::Closed);
  return {};
}

}  // namespace

// `core` and `stream` are plain references into what this handle owns, so the SendStream must not
// be destroyed while a write waits. The same holds for the other waiting calls of both halves.
asio::awaitable<Result<std::size_t>> SendStream::write(ByteView data) {
  if (!stream_) co_return fail(stream_gone());
  auto& core = *conn_->core;
  auto& stream = *stream_;
  const std::size_t limit = core.endpoint->options.send_buffer;
  // The lock lives in an inner block so that it is released before co_await: the coroutine may
  // resume on another thread, and other tasks need the mutex to make room.
  for (;;) {
    {
      std::lock_guard lock(*core.endpoint->mutex);
      if (Status writable = check_writable(core, stream); !writable) co_return fail(writable.error());
      // Tested after check_writable, so an empty write still reports a dead stream; otherwise 0 is
      // given for empty data only.
      if (data.empty()) co_return 0;
      // Zero appended means there was no room, which leads to the wait below.
      if (std::size_t n = core.append_locked(stream, data, limit)) co_return n;
    }
    // The predicate also turns true when the stream or connection ends, otherwise a writer facing
    // a full queue would sleep on; the next round then reports the error.
    co_await wait_until(core.endpoint->mutex, stream.writers, [&] {
      return stream.unacked() < limit || stream.send_closed || stream.closed || core.reason();
    });
  }
}

asio::awaitable<Status> SendStream::write_shared(ByteView data, std::shared_ptr<const void> owner) {
  if (!stream_) co_return fail(stream_gone());
  auto& core = *conn_->core;
  auto& stream = *stream_;
  const std::size_t limit = core.endpoint->options.send_buffer;
  // Lent in runs of at least a full chunk where the data and the queue have room for that many,
  // so that a queue freed a packet at a time doesn't cut the data into slivers.
  auto room_for = [&](ByteView rest) {
    // The comparison guards the unsigned subtraction, which would wrap to a huge room if more than
    // `limit` bytes were unacknowledged.
    const std::size_t room = limit > stream.unacked() ? limit - stream.unacked() : 0;
    // Capping by the rest lets a short tail through, and capping by `limit` keeps a small queue
    // from waiting for a run it can never hold. If CHUNK_MAX were 16 and `limit` 100, then with 50
    // bytes left and 90 unacknowledged the room of 10 is refused; at 84 unacknowledged 16 bytes
    // are lent. A tail of 5 needs a room of only 5.
    const std::size_t least = std::max<std::size_t>(1, std::min({rest.size(), detail::CHUNK_MAX, limit}));
    return room >= least ? std::min(room, rest.size()) : 0;
  };
  while (!data.empty()) {
    {
      std::lock_guard lock(*core.endpoint->mutex);
      if (Status writable = check_writable(core, stream); !writable) co_return writable;
      if (const std::size_t n = room_for(data)) {
        // Each run is lent with its own reference to `owner`, so the memory need not outlive this
        // call by other means. On a later failure the earlier runs have already been queued.
        core.lend_locked(stream, data.first(n), owner);
        data = data.subspan(n);
        continue;
      }
    }
    co_await wait_until(core.endpoint->mutex, stream.writers, [&] {
      return room_for(data) > 0 || stream.send_closed || stream.closed || core.reason();
    });
  }
  co_return Status{};
}

// Repeats write until nothing is left, so a failure may come after part of `data` was queued.
// Empty data succeeds without looking at the stream.
asio::awaitable<Status> SendStream::write_all(ByteView data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return fail(n.error());
    data = data.subspan(*n);
  }
  co_return Status{};
}

// `value` lives in the coroutine's frame, so the view of it stays valid while write_all waits; the
// byte arrays below do the same.
asio::awaitable<Status> SendStream::write_u8(std::uint8_t value) { co_return co_await write_all(ByteView(&value, 1)); }

asio::awaitable<Status> SendStream::write_u32(std::uint32_t value) {
  const auto bytes = big_endian_bytes(value);
  co_return co_await write_all(bytes);
}

asio::awaitable<Status> SendStream::write_u64(std::uint64_t value) {
  const auto bytes = big_endian_bytes(value);
  co_return co_await write_all(bytes);
}

Status SendStream::finish() {
  if (!stream_) return fail(stream_gone());
  auto& core = *conn_->core;
  std::lock_guard lock(*core.endpoint->mutex);
  if (core.reason()) return fail(core.closed_error());
  if (stream_->send_closed) return fail("The stream was reset.", ErrorKind::Closed);
  core.finish_locked(*stream_);
  return {};
}

// Unlike release(), this asks for the reset even after finish(), which abandons bytes still in the
// queue.
void SendStream::reset(std::uint64_t code) {
  if (!stream_) return;
  auto& core = *conn_->core;
  std::lock_guard lock(*core.endpoint->mutex);
  core.reset_locked(*stream_, code);
}

asio::awaitable<Status> SendStream::flushed() {
  if (!stream_) co_return fail(stream_gone());
  auto& core = *conn_->core;
  auto& stream = *stream_;
  // Acknowledged bytes alone are not enough: `fin_handed` must be set as well, so a stream that
  // was never finished does not count as flushed when its queue is empty.
  auto done = [&] { return stream.fin_handed && stream.acked == stream.written; };
  co_await wait_until(core.endpoint->mutex, stream.writers,
                      [&] { return done() || stream.closed || stream.send_closed || core.reason(); });
  std::lock_guard lock(*core.endpoint->mutex);
  // Success is judged before the failures, so a connection that ended after everything was
  // acknowledged still counts as flushed.
  if (done() || (stream.closed && stream.fin_handed)) co_return Status{};
  if (stream.send_closed && !stream.reset_here)
    co_return fail("The peer stopped reading the stream.", ErrorKind::Closed);
  if (stream.send_closed) co_return fail("The stream was reset.", ErrorKind::Closed);
  co_return fail(core.closed_error());
}

// --- RecvStream ------------------------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamCore> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}
RecvStream::RecvStream(RecvStream&& other) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (stream_ && conn_) {
    auto& core = *conn_->core;
    std::lock_guard lock(*core.endpoint->mutex);
    // Nothing is left to refuse once the end has arrived and the buffer is empty, or once the peer
    // has reset the stream; in other cases the peer is told to stop, with code 0.
    bool consumed = stream_->fin_received && stream_->buffered == 0;
    if (!consumed && !stream_->reset_by_peer) core.stop_locked(*stream_, 0);
  }
  stream_.reset();
  conn_.reset();
}

// -1 stands for no stream; QUIC stream ids are never negative.
std::int64_t RecvStream::id() const { return stream_ ? stream_->id : -1; }

std::optional<std::uint64_t> RecvStream::peer_reset_code() const {
  if (!stream_) return std::nullopt;
  std::lock_guard lock(*conn_->core->endpoint->mutex);
  return stream_->reset_by_peer;
}

asio::awaitable<Result<std::size_t>> RecvStream::read(std::span<std::uint8_t> out) {
  if (!stream_) co_return fail(stream_gone());
  auto& core = *conn_->core;
  auto& stream = *stream_;
  for (;;) {
    {
      std::lock_guard lock(*core.endpoint->mutex);
      // The order decides what the reader sees. A stop or a reset hides bytes still buffered,
      // while buffered bytes and a received end come before the connection's own end, so data that
      // arrived before a close can still be read.
      if (stream.read_stopped) co_return fail("The stream was stopped.", ErrorKind::Closed);
      if (stream.reset_by_peer) co_return fail("The peer reset the stream.", ErrorKind::Closed);
      if (stream.buffered) co_return core.read_locked(stream, out);
      if (stream.fin_received || out.empty()) co_return 0;
      if (core.reason()) co_return fail(core.closed_error());
    }
    co_await wait_until(core.endpoint->mutex, stream.readers, [&] {
      return stream.buffered || stream.fin_received || stream.reset_by_peer || stream.read_stopped || core.reason();
    });
  }
}

asio::awaitable<Status> RecvStream::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = co_await read(out);
    if (!n) co_return fail(n.error());
    // `out` is not empty here, so 0 can only mean the peer's end. Bytes read before it are already
    // in the caller's buffer.
    if (*n == 0) co_return fail("The stream ended early.", ErrorKind::Closed);
    out = out.subspan(*n);
  }
  co_return Status{};
}

asio::awaitable<Result<std::uint8_t>> RecvStream::read_u8() {
  std::uint8_t value = 0;
  if (auto status = co_await read_exact(std::span(&value, 1)); !status) co_return fail(status.error());
  co_return value;
}

asio::awaitable<Result<std::uint32_t>> RecvStream::read_u32() {
  std::array<std::uint8_t, 4> bytes{};
  if (auto status = co_await read_exact(bytes); !status) co_return fail(status.error());
  // Four bytes always fit the narrower type: 00 00 01 02 gives 258.
  co_return static_cast<std::uint32_t>(from_big_endian(bytes));
}

asio::awaitable<Result<std::uint64_t>> RecvStream::read_u64() {
  std::array<std::uint8_t, 8> bytes{};
  if (auto status = co_await read_exact(bytes); !status) co_return fail(status.error());
  co_return from_big_endian(bytes);
}

void RecvStream::stop(std::uint64_t code) {
  if (!stream_) return;
  auto& core = *conn_->core;
  std::lock_guard lock(*core.endpoint->mutex);
  core.stop_locked(*stream_, code);
}

// --- Connection ------------------------------------------------------------------------------

EndpointId Connection::remote_id() const { return handle_->core->remote_id(); }
const std::string& Connection::alpn() const { return handle_->core->alpn(); }

asio::ip::udp::endpoint Connection::remote_address() const {
  std::lock_guard lock(*handle_->core->endpoint->mutex);
  return handle_->core->remote_address();
}

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lock(*handle_->core->endpoint->mutex);
  return handle_->core->reason();
}

asio::awaitable<CloseReason> Connection::closed() const {
  auto& core = *handle_->core;
  // The dereference below relies on a reason, once set, staying set after this wait returns.
  co_await wait_until(core.endpoint->mutex, core.state_waiters, [&] { return core.reason().has_value(); });
  std::lock_guard lock(*core.endpoint->mutex);
  co_return *core.reason();
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  std::lock_guard lock(*handle_->core->endpoint->mutex);
  handle_->core->close_locked(CloseReason::Kind::LocalClose, code, reason);
}

asio::awaitable<Result<BiStream>> Connection::open_bi() const {
  auto& core = *handle_->core;
  for (;;) {
    {
      std::lock_guard lock(*core.endpoint->mutex);
      auto stream = core.open_bi_locked();
      // Three outcomes: an error, a null stream when none may be opened yet, or a stream. Both
      // halves share one StreamCore, and each holds the connection handle, so either alone keeps
      // the connection open.
      if (!stream) co_return fail(stream.error());
      if (*stream) co_return BiStream{SendStream(handle_, *stream), RecvStream(handle_, *stream)};
    }
    // The predicate has no check of its own for a closed connection, so can_open_locked must also
    // turn true then, for the loop to come round and fail.
    co_await wait_until(core.endpoint->mutex, core.open_waiters, [&] { return core.can_open_locked(); });
  }
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() const {
  auto& core = *handle_->core;
  for (;;) {
    {
      std::lock_guard lock(*core.endpoint->mutex);
      // Streams already waiting are handed out before the close is reported. Taking happens
      // outside the wait, so a cancelled wait has removed nothing.
      if (auto stream = core.take_incoming_locked())
        co_return BiStream{SendStream(handle_, stream), RecvStream(handle_, stream)};
      if (core.reason()) co_return fail(core.closed_error());
    }
    co_await wait_until(core.endpoint->mutex, core.accept_waiters,
                        [&] { return core.has_incoming_locked() || core.reason().has_value(); });
  }
}

// Compares the cores rather than the handles; two empty Connections are equal, and an empty one
// differs from one that holds a connection.
bool operator==(const Connection& a, const Connection& b) {
  auto* x = a.handle_ ? a.handle_->core.get() : nullptr;
  auto* y = b.handle_ ? b.handle_->core.get() : nullptr;
  return x == y;
}

namespace {

// Waits until the handshake of `conn` is confirmed or has failed. A connection that was
// confirmed and has ended since (the peer may close it in the same breath) is still given: its
// close reason tells the caller what the peer said.
asio::awaitable<Result<Connection>> confirmed(std::shared_ptr<ConnHandle> handle,
                                              Connection (*make)(std::shared_ptr<ConnHandle>)) {
  auto& core = *handle->core;
  co_await wait_until(core.endpoint->mutex, core.state_waiters,
                      [&] { return core.established() || core.reason().has_value(); });
  std::lock_guard lock(*core.endpoint->mutex);
  // `established` is asked before the reason, which is what lets a confirmed but already closed
  // connection through. On failure `handle` is a parameter and so outlives the lock, as its
  // destruction may close the connection, which needs the mutex.
  if (!core.established()) co_return fail(core.closed_error());
  co_return make(std::move(handle));
}

}  // namespace

// --- Incoming --------------------------------------------------------------------------------

Incoming::Incoming(std::shared_ptr<EndpointHandle> endpoint, std::shared_ptr<detail::PendingCore> pending)
    : endpoint_(std::move(endpoint)), pending_(std::move(pending)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    // The attempt held so far is answered before it is overwritten.
    refuse();
    endpoint_ = std::move(other.endpoint_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}
Incoming::~Incoming() { refuse(); }

// Does nothing once the attempt was accepted, refused or moved away, so the destructor can call it
// in every case.
void Incoming::refuse() {
  if (!pending_) return;
  {
    std::lock_guard lock(*endpoint_->core->mutex);
    endpoint_->core->refuse_locked(*pending_);
  }
  pending_.reset();
  endpoint_.reset();
}

// Gives an empty endpoint once the attempt has been answered, so read the address before accept().
asio::ip::udp::endpoint Incoming::remote_address() const {
  return pending_ ? pending_->remote() : asio::ip::udp::endpoint();
}

asio::awaitable<Result<Connection>> Incoming::accept() {
  if (!pending_) co_return fail("The connection attempt was already answered.", ErrorKind::Invalid);
  // Both members are moved out before anything can suspend: a second accept() then fails as
  // already answered, and destroying this Incoming does not refuse the attempt being accepted.
  auto endpoint = std::move(endpoint_);
  auto pending = std::move(pending_);
  std::shared_ptr<ConnCore> conn;
  {
    std::lock_guard lock(*endpoint->core->mutex);
    auto made = endpoint->core->accept_locked(*pending);
    if (!made) co_return fail(made.error());
    conn = *made;
  }
  // From here the handle owns the connection: an abandoned wait drops it, which closes it.
  auto handle = std::shared_ptr<ConnHandle>(new ConnHandle{std::move(endpoint), std::move(conn)});
  // Connection's constructor is private, and `confirmed` is no friend; the lambda, written inside
  // a member of a friend, may call it and converts to the plain function pointer.
  co_return co_await confirmed(std::move(handle), [](std::shared_ptr<ConnHandle> h) { return Connection(std::move(h)); });
}

// --- Endpoint --------------------------------------------------------------------------------

asio::awaitable<Result<Endpoint>> Endpoint::bind(const crypto::SecretKey& secret, std::vector<std::string> alpns,
                                                 EndpointOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto core = EndpointCore::create(executor, secret, std::move(alpns), options);
  if (!core) co_return fail(core.error());
  (*core)->start();
  co_return Endpoint(std::shared_ptr<EndpointHandle>(new EndpointHandle{std::move(*core)}));
}

EndpointId Endpoint::id() const { return handle_->core->id; }
std::uint16_t Endpoint::port() const { return handle_->core->port(); }

std::vector<asio::ip::udp::endpoint> Endpoint::local_addresses() const {
  std::vector<asio::ip::udp::endpoint> out;
  ifaddrs* list = nullptr;
  // A failed lookup gives an empty list, the same as having no addresses.
  if (getifaddrs(&list) != 0) return out;
  const bool ipv6 = handle_->core->ipv6();
  for (auto* it = list; it; it = it->ifa_next) {
    // An interface may carry no address, in which case the pointer is null. Loopback addresses are
    // not filtered out.
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* in4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(in4->sin_addr.s_addr)), port());
    } else if (it->ifa_addr->sa_family == AF_INET6 && ipv6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      // The scope id names the interface, without which a link-local address (fe80::) cannot be
      // dialled.
      out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), port());
    }
  }
  freeifaddrs(list);
  return out;
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  auto& core = *handle_->core;
  for (;;) {
    {
      std::lock_guard lock(*core.mutex);
      // Taken under the lock after any wait has ended, so cancelling the wait leaves the attempt
      // for the next caller.
      if (auto pending = core.take_pending_locked()) co_return Incoming(handle_, std::move(pending));
      if (core.closed) co_return std::nullopt;
    }
    co_await wait_until(core.mutex, core.accept_waiters, [&] { return core.closed || core.has_pending_locked(); });
  }
}

asio::awaitable<Result<Connection>> Endpoint::connect(const EndpointId& id, asio::ip::udp::endpoint address,
                                                      std::string_view alpn) const {
  std::shared_ptr<ConnCore> conn;
  {
    std::lock_guard lock(*handle_->core->mutex);
    auto made = handle_->core->connect_locked(id, address, std::string(alpn));
    if (!made) co_return fail(made.error());
    conn = *made;
  }
  // The connection's handle holds the endpoint's handle, which keeps the endpoint alive after the
  // last Endpoint is dropped.
  auto handle = std::shared_ptr<ConnHandle>(new ConnHandle{handle_, std::move(conn)});
  co_return co_await confirmed(std::move(handle), [](std::shared_ptr<ConnHandle> h) { return Connection(std::move(h)); });
}

asio::awaitable<void> Endpoint::close() const {
  // An own reference, since the Endpoint may go away during the wait; the timer's callback holds
  // another.
  auto core = handle_->core;
  {
    std::lock_guard lock(*core->mutex);
    // A repeated call returns here only when nothing is left to drain; otherwise it waits again,
    // with the flag cleared so that an earlier expiry does not cut it short.
    if (core->closed && core->connections.empty()) co_return;
    core->close_locked();
    core->drain_expired = false;
  }
  // Give the closes a bounded time to go out (and be repeated to peers that talk meanwhile).
  runtime::Clock& clock = *core->options.clock;
  auto limit = clock.make_timer(co_await asio::this_coro::executor);
  // The callback wakes the waiters itself, because a peer that stays silent would cause no other
  // event to end the wait.
  limit->arm(clock.now() + CLOSE_DRAIN_LIMIT, [core] {
    std::lock_guard lock(*core->mutex);
    core->drain_expired = true;
    core->drain_waiters.wake_all();
  });
  co_await wait_until(core->mutex, core->drain_waiters,
                      [&] { return core->connections.empty() || core->drain_expired; });
  // When the connections went first, the timer is still armed and is no longer wanted. shut_down
  // then runs without the mutex held by this coroutine.
  limit->cancel();
  core->shut_down();
}

}  // namespace ostrel::p2p
