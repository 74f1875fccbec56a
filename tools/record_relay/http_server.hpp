#pragma once
// An HTTP server on an event loop: every connection is a task that waits on its socket, so an
// idle connection costs a socket and a small task frame, not a thread. It carries one request
// and is closed after the answer.
//
// What a client may hold: at most max_connections connections at once (past them the server
// stops accepting until one ends, and new clients wait in the listening queue), at most
// per_address from one IPv4 address or one IPv6 /64 (more are closed unread), head_timeout for
// the TLS handshake and the request head, io_timeout for the whole request. When the process
// runs out of descriptors the accept loop pauses instead of retrying at once.
//
// The server runs on the executor it is given; its tasks hold its state, so stop() only asks them
// to end and the runtime may outlive or be shut down before the HttpServer object.

#include <gnutls/gnutls.h>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "base/error.hpp"
#include "record_relay/http.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::relay {

struct HttpServerOptions {
  asio::ip::tcp::endpoint listen;
  std::shared_ptr<gnutls_certificate_credentials_st> credentials;  // empty: plain HTTP
  std::size_t max_connections = 10'000;
  unsigned per_address = 4;
  std::chrono::milliseconds head_timeout{2'000};
  std::chrono::milliseconds io_timeout{10'000};
  // The time of the connections' deadlines and of the accept loop's pauses (none: the real
  // clock); it must outlive the server's tasks. A test gives a ManualClock to pass a deadline
  // without waiting for it.
  runtime::Clock* clock = nullptr;
  // When set, called on a connection's task: once its head's deadline is set, before the
  // handshake and the head are read; and once the head is read and the deadline has become the
  // whole request's. The moments a test waits for before it moves its clock past head_timeout.
  std::function<void()> on_head_started;
  std::function<void()> on_head_read;
};

// What the server does with a request. Called on the server's tasks, from any executor thread.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Once the head is read: the whole answer now, or the length of the body to read first.
  virtual std::variant<Bytes, std::size_t> on_head(const HttpRequest& request) = 0;
  // The request with exactly the body length on_head asked for: the answer.
  virtual runtime::Task<Bytes> on_body(HttpRequest request) = 0;
};

// The key a peer's connections are counted under: an IPv4 address (also when it arrives mapped
// into IPv6) or the first 64 bits of an IPv6 address, since one IPv6 host usually holds a whole
// /64 and could otherwise take any number of addresses from it.
std::string connection_group(const asio::ip::address& address);

// How long the accept loop waits after `error` before it accepts again: not at all after a
// connection that was gone before it was taken, ACCEPT_PAUSE after anything else. Out of
// descriptors or memory the waiting connection stays in the listening queue, so retrying at once
// would spin for as long as the shortage lasts.
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
std::chrono::milliseconds accept_pause(const std::error_code& error);

class HttpServer {
 public:
  // Binds and starts accepting on `loop`.
  static Result<std::unique_ptr<HttpServer>> start(HttpServerOptions options, std::shared_ptr<HttpHandler> handler,
                                                   const runtime::Executor& loop);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops accepting and aborts every connection's task; does not wait. Idempotent, any thread.
  void stop();

  struct State;

 private:
  HttpServer(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

}  // namespace ostrel::relay
