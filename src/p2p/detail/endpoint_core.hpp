#pragma once
// Internal: the endpoint core, the socket, the routing of datagrams to connections and the
// attempts that wait to be answered (see quic.hpp for the structure and the locking).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "p2p/detail/conn_core.hpp"
#include "p2p/detail/quic_common.hpp"
#include "p2p/detail/tls.hpp"
#include "p2p/detail/udp.hpp"
#include "p2p/detail/wait_list.hpp"
#include "p2p/endpoint.hpp"

namespace ostrel::p2p::detail {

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
  void on_datagram_locked(const UdpIo::Datagram& datagram, std::vector<std::shared_ptr<ConnCore>>& touched,
                          ngtcp2_tstamp now);
  std::shared_ptr<ConnCore> route_locked(std::string_view key);  // the connection a connection id names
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
  std::string last_key_;  // the connection id routed last, and its connection: see route_locked
  std::shared_ptr<ConnCore> last_conn_;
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

}  // namespace ostrel::p2p::detail
