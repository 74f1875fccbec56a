#pragma once
// The agent's local connection: a Unix stream socket in the abstract namespace, which only
// processes in this network namespace can reach and which leaves no file behind. The service
// checks every client's user id with SO_PEERCRED before reading from it.
//
// A LocalStream and a LocalListener belong to the task that holds them: one task uses one at a
// time, on the executor it was made on. Every send passes MSG_NOSIGNAL (Asio does on Linux), so
// a client that went away gives EPIPE instead of a SIGPIPE.

#include <sys/types.h>

#include <asio/local/stream_protocol.hpp>

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/task.hpp"

namespace ostrel::agent::transport {

class LocalStream {
 public:
  explicit LocalStream(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

  // Fills `out` whole; an end of stream before that is an error with the system's text.
  runtime::Task<Status> read_exact(std::span<std::uint8_t> out);
  // Up to out.size() bytes; 0 at the end of the stream.
  runtime::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out);
  runtime::Task<Status> write_all(ByteView bytes);

  // The user id of the process at the other end, as the kernel recorded it at connect time.
  Result<uid_t> peer_uid() const;
  void close();

 private:
  asio::local::stream_protocol::socket socket_;
};

class LocalListener {
 public:
  // Binds and listens on the abstract name `name` (its first byte is NUL). A name another
  // process holds fails with the system's "Address already in use".
  static Result<LocalListener> bind(const runtime::Executor& executor, std::string_view name);

  // The next client, or the system's error for this one accept (ECONNABORTED, EMFILE, ...).
  runtime::Task<Result<LocalStream>> accept();

 private:
  explicit LocalListener(asio::local::stream_protocol::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  asio::local::stream_protocol::acceptor acceptor_;
};

// One connect to the abstract name `name`, without waiting: EAGAIN when the listener's queue
// is full (the caller may try again), ECONNREFUSED when nobody listens there.
Result<LocalStream> try_connect_local(const runtime::Executor& executor, std::string_view name);

}  // namespace ostrel::agent::transport
