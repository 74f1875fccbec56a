#include "record_relay/http_server.hpp"

#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <span>

#include "runtime/sync.hpp"

namespace ostrel::relay {

using asio::ip::tcp;

std::chrono::milliseconds accept_pause(const std::error_code& error) {
  switch (error.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return std::chrono::milliseconds(0);
    default:
      return ACCEPT_PAUSE;
  }
}

std::string connection_group(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return connection_group(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto bytes = v6.to_bytes();
  return std::string(bytes.begin(), bytes.begin() + 8);
}

struct HttpServer::State {
  State(HttpServerOptions o, std::shared_ptr<HttpHandler> h, const runtime::Executor& loop)
      : options(std::move(o)),
        handler(std::move(h)),
        clock(options.clock ? *options.clock : runtime::real_clock()),
        executor(loop),
        acceptor(loop),
        slots(options.max_connections) {}

  HttpServerOptions options;
  std::shared_ptr<HttpHandler> handler;
  runtime::Clock& clock;
  runtime::Executor executor;
  tcp::acceptor acceptor;  // used by the accepting task only
  runtime::Semaphore slots;  // one permit a connection: the global cap

  std::mutex mutex;
  bool stopping = false;
  std::map<std::string, unsigned> open_by_group;  // connection_group -> connections open
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, runtime::JoinHandle<void>> connections;
  runtime::JoinHandle<void> accepting;
};

namespace {

using State = HttpServer::State;

// A connection's share of the caps, given back when its task ends on any path (also when the
// runtime destroys the task unfinished).
struct Slot {
  std::shared_ptr<State> state;
  std::string group;
  std::uint64_t id = 0;
  runtime::Permit permit;

  ~Slot() {
    std::lock_guard lock(state->mutex);
    if (auto open = state->open_by_group.find(group); open != state->open_by_group.end() && --open->second == 0) {
      state->open_by_group.erase(open);
    }
    state->connections.erase(id);
  }
};

// One connection, plain or TLS, every wait cut off at the deadline. Used on its task's strand
// only, where the deadline's timer runs too.
class Connection {
 public:
  Connection(tcp::socket socket, const runtime::Executor& strand, runtime::Clock& clock,
             gnutls_certificate_credentials_t credentials)
      : socket_(std::move(socket)),
        timer_(clock.make_timer(strand)),
        credentials_(credentials),
        cut_(std::make_shared<Cut>()) {
    cut_->socket = &socket_;
    cut_->clock = &clock;
  }
  ~Connection() {
    cut_->socket = nullptr;  // a timer that already fired finds no socket
    if (session_) gnutls_deinit(session_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void set_deadline(runtime::Clock::time_point deadline) {
    cut_->deadline = deadline;
    timer_->arm(deadline, [cut = cut_] {
      // The call of an earlier arming may still come after a later one: only the deadline set
      // last cuts the connection.
      if (!cut->socket || cut->clock->now() < cut->deadline) return;
      cut->expired = true;
      std::error_code ignored;
      cut->socket->cancel(ignored);
    });
  }

  runtime::Task<bool> handshake() {
    if (!credentials_) co_return true;
    // No session until the client speaks: an idle connection holds no TLS state.
    if (!co_await wait(false) || !start_session()) co_return false;
    while (true) {
      const int r = gnutls_handshake(session_);
      if (r == GNUTLS_E_SUCCESS) co_return true;
      if (!co_await retry(r)) co_return false;
    }
  }

  // Bytes read (0 at the end of the stream), or -1 on an error or at the deadline.
  runtime::Task<long> read(std::span<std::uint8_t> out) {
    if (!session_) {
      std::error_code error;
      const std::size_t n =
          co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, error));
      if (error == asio::error::eof) co_return 0;
      co_return error || cut_->expired ? -1 : static_cast<long>(n);
    }
    while (true) {
      const ssize_t r = gnutls_record_recv(session_, out.data(), out.size());
      if (r >= 0) co_return static_cast<long>(r);
      if (r == GNUTLS_E_PREMATURE_TERMINATION) co_return 0;
      if (!co_await retry(static_cast<int>(r))) co_return -1;
    }
  }

  runtime::Task<bool> write_all(ByteView data) {
    if (!session_) {
      std::error_code error;
      co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                 asio::redirect_error(asio::use_awaitable, error));
      co_return !error && !cut_->expired;
    }
    while (!data.empty()) {
      const ssize_t r = gnutls_record_send(session_, data.data(), data.size());
      if (r > 0) {
        data = data.subspan(static_cast<std::size_t>(r));
        continue;
      }
      if (r == 0 || !co_await retry(static_cast<int>(r))) co_return false;
    }
    co_return true;
  }

  void close() {
    if (session_) gnutls_bye(session_, GNUTLS_SHUT_WR);  // best effort; the socket closes next
  }

 private:
  struct Cut {
    tcp::socket* socket = nullptr;
    runtime::Clock* clock = nullptr;
    runtime::Clock::time_point deadline;
    bool expired = false;
  };

  bool start_session() {
    std::error_code error;
    socket_.non_blocking(true, error);
    if (error || gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK) != GNUTLS_E_SUCCESS) return false;
    if (gnutls_set_default_priority(session_) != GNUTLS_E_SUCCESS ||
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) != GNUTLS_E_SUCCESS) {
      return false;
    }
    gnutls_transport_set_int(session_, socket_.native_handle());
    // A client that hangs up mid-answer must not raise SIGPIPE in the process serving it.
    gnutls_transport_set_push_function(session_, [](gnutls_transport_ptr_t transport, const void* data,
                                                      std::size_t size) -> ssize_t {
      const int socket = static_cast<int>(reinterpret_cast<std::intptr_t>(transport));
      return ::send(socket, data, size, MSG_NOSIGNAL);
    });
    return true;
  }

  // After a GnuTLS call that did not finish: whether to call it again, having waited for the
  // socket when it would block.
  runtime::Task<bool> retry(int code) {
    if (gnutls_error_is_fatal(code) || cut_->expired) co_return false;
    if (code != GNUTLS_E_AGAIN) co_return true;  // interrupted, or a warning alert: go on
    const bool ready = co_await wait(gnutls_record_get_direction(session_) == 1);
    co_return ready;
  }

  runtime::Task<bool> wait(bool for_write) {
    std::error_code error;
    co_await socket_.async_wait(for_write ? tcp::socket::wait_write : tcp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, error));
    co_return !error && !cut_->expired;
  }

  tcp::socket socket_;
  std::unique_ptr<runtime::ClockTimer> timer_;
  gnutls_certificate_credentials_t credentials_;
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<Cut> cut_;
};

// Reads the request and gives the handler's answer; empty when the client went away or ran out
// of time, which is answered by closing.
runtime::Task<Bytes> answer(Connection& connection, const State& state, runtime::Clock::time_point deadline) {
  Bytes buffer;
  std::array<std::uint8_t, 4096> chunk;
  std::size_t head_end = std::string_view::npos;
  while (head_end == std::string_view::npos) {
    if (buffer.size() > MAX_HEAD) co_return http_response(431);
    const long n = co_await connection.read(chunk);
    if (n <= 0) co_return Bytes{};
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
    head_end = as_text(buffer).find("\r\n\r\n");
  }
  if (head_end > MAX_HEAD) co_return http_response(431);
  auto request = parse_head(as_text(buffer).substr(0, head_end), ByteView(buffer).subspan(head_end + 4));
  if (!request) co_return http_response(400);
  // The head's deadline ends with the head: the body has what is left of the whole request's.
  connection.set_deadline(deadline);
  if (state.options.on_head_read) state.options.on_head_read();

  HttpHandler& handler = *state.handler;
  auto next = handler.on_head(*request);
  if (auto* now = std::get_if<Bytes>(&next)) co_return std::move(*now);
  const std::size_t length = std::get<std::size_t>(next);
  Bytes& body = request->body;
  while (body.size() < length) {
    const long n = co_await connection.read(std::span(chunk).first(std::min(chunk.size(), length - body.size())));
    if (n <= 0) co_return Bytes{};
    body.insert(body.end(), chunk.begin(), chunk.begin() + n);
  }
  if (body.size() != length) co_return http_response(400);
  Bytes reply = co_await handler.on_body(std::move(*request));
  co_return reply;
}

runtime::Task<void> serve(tcp::socket socket, std::unique_ptr<Slot> slot) {
  const State& state = *slot->state;
  const auto strand = co_await asio::this_coro::executor;
  Connection connection(std::move(socket), strand, state.clock, state.options.credentials.get());
  const auto started = state.clock.now();
  const auto deadline = started + state.options.io_timeout;
  // A client that connects and sends nothing gives its place back after the head's deadline.
  connection.set_deadline(std::min(deadline, started + state.options.head_timeout));
  if (state.options.on_head_started) state.options.on_head_started();
  if (!co_await connection.handshake()) co_return;
  const Bytes reply = co_await answer(connection, state, deadline);
  if (!reply.empty()) co_await connection.write_all(reply);
  connection.close();
}

// Counts the connection against its group and starts its task; closes it unread when its group
// is full or the server stops.
void admit(const std::shared_ptr<State>& state, tcp::socket socket, runtime::Permit permit) {
  std::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return;
  std::string group = connection_group(peer.address());
  std::lock_guard lock(state->mutex);
  if (state->stopping) return;
  auto open = state->open_by_group.try_emplace(group, 0).first;
  if (open->second >= std::max(1u, state->options.per_address)) return;
  ++open->second;
  const std::uint64_t id = state->next_id++;
  std::unique_ptr<Slot> slot(new Slot{state, std::move(group), id, std::move(permit)});
  state->connections.emplace(id, runtime::spawn(state->executor, serve(std::move(socket), std::move(slot))));
}

runtime::Task<void> accept_loop(std::shared_ptr<State> state) {
  while (true) {
    // At the cap, new clients wait in the listening queue until a connection ends.
    runtime::Permit permit = co_await state->slots.acquire();
    std::error_code error;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted) co_return;
    if (!error) {
      admit(state, std::move(socket), std::move(permit));
    } else if (const auto wait = accept_pause(error); wait.count() > 0) {
      co_await runtime::sleep(state->clock, wait);
    }
  }
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options, std::shared_ptr<HttpHandler> handler,
                                                     const runtime::Executor& loop) {
  auto state = std::make_shared<State>(std::move(options), std::move(handler), loop);
  auto& acceptor = state->acceptor;
  const auto& listen = state->options.listen;
  std::error_code error;
  acceptor.open(listen.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (error) return std::unexpected(Error::system(error.value(), "socket"));
  acceptor.bind(listen, error);
  if (error) return std::unexpected(Error::system(error.value(), "bind"));
  // A long queue: clients that arrive in a burst, or while the server is at its cap, wait there
  // instead of having their connection attempts dropped and retried a second later.
  acceptor.listen(tcp::socket::max_listen_connections, error);
  if (error) return std::unexpected(Error::system(error.value(), "listen"));
  const std::uint16_t port = acceptor.local_endpoint(error).port();
  if (error) return std::unexpected(Error::system(error.value(), "getsockname"));
  state->accepting = runtime::spawn(loop, accept_loop(state));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state), port));
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  std::map<std::uint64_t, runtime::JoinHandle<void>> connections;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    connections.swap(state_->connections);
  }
  state_->accepting.abort();
  for (auto& [id, connection] : connections) connection.abort();
}

}  // namespace ostrel::relay
