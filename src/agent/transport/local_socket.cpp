/*
 * Wraps Asio's Unix stream sockets for the agent, turning failed operations into Result errors
 * through redirect_error instead of exceptions. The service side binds a listener and accepts
 * streams from it, while a client gets its stream from try_connect_local. Both ends then share the
 * same read, write and close calls, and a stream owns its descriptor.
 */
#include "agent/transport/local_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <string>

namespace ostrel::agent::transport {
namespace {

using Protocol = asio::local::stream_protocol;

// Operating-system failures keep their errno (the accept loop looks at it); the end of a stream
// is Closed, with Asio's own text.
Error from_asio(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return Error::system(ec.value());
  // Asio's end-of-stream code has a category of its own, so it reaches this line and not the errno
  // branch.
  return Error(ec.message(), ec == asio::error::eof ? ErrorKind::Closed : ErrorKind::System);
}

// The view's length matters: the name starts with a NUL byte, so a C string would come out empty.
Protocol::endpoint endpoint_of(std::string_view name) { return Protocol::endpoint(name); }

}  // namespace

runtime::Task<Status> LocalStream::read_exact(std::span<std::uint8_t> out) {
  std::error_code ec;
  co_await asio::async_read(socket_, asio::buffer(out.data(), out.size()),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(from_asio(ec));
  co_return Status{};
}

runtime::Task<Result<std::size_t>> LocalStream::read_some(std::span<std::uint8_t> out) {
  std::error_code ec;
  const std::size_t n = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  // Unlike in read_exact, the end of the stream is a normal result here, reported as zero bytes.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(from_asio(ec));
  co_return n;
}

runtime::Task<Status> LocalStream::write_all(ByteView bytes) {
  std::error_code ec;
  // Repeats partial writes until all is sent; the buffer only refers to `bytes`, which must
  // outlive the await.
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(from_asio(ec));
  co_return Status{};
}

Result<uid_t> LocalStream::peer_uid() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(const_cast<Protocol::socket&>(socket_).native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials,
                   &length) != 0) {
    return fail(Error::system(errno, "SO_PEERCRED"));
  }
  return credentials.uid;
}

void LocalStream::close() {
  std::error_code ignored;
  // Closing also cancels a pending read or write, which is how a deadline ends a stuck step.
  // Errors are dropped, so closing twice is harmless.
  socket_.shutdown(Protocol::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Result<LocalListener> LocalListener::bind(const runtime::Executor& executor, std::string_view name) {
  Protocol::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(Protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure.
  if (!ec) acceptor.bind(endpoint_of(name), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(from_asio(ec));
  return LocalListener(std::move(acceptor));
}

runtime::Task<Result<LocalStream>> LocalListener::accept() {
  std::error_code ec;
  Protocol::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(from_asio(ec));
  co_return LocalStream(std::move(socket));
}

Result<LocalStream> try_connect_local(const runtime::Executor& executor, std::string_view name) {
  // A plain non-blocking connect: on a Unix socket EAGAIN means "queue full" and is final for
  // this attempt, which Asio's connect would take for "in progress" and wait on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::system(errno));
  const Protocol::endpoint endpoint = endpoint_of(name);
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(Error::system(error));
  }
  std::error_code ec;
  Protocol::socket socket(executor);
  // Once this succeeds the socket owns `fd`; on failure it must still be closed by hand.
  socket.assign(Protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(from_asio(ec));
  }
  return LocalStream(std::move(socket));
}

}  // namespace ostrel::agent::transport
