/*
 * Carries newline-ended text lines over a stream socket, which itself keeps no message borders.
 * Received chunks collect in a buffer and lines are cut from its front, so bytes past one line
 * wait for the next call. A failure or end of stream in either direction sets the closed flag, yet
 * whole lines already buffered are still handed out.
 */
#include "line_channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace ostrel::bench {

LineChannel::~LineChannel() { ::close(fd_); }

bool LineChannel::send(std::string_view line) {
  std::string framed(line);
  framed += '\n';
  std::string_view rest = framed;
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a peer that went away is a false here, not a SIGPIPE.
    const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      closed_ = true;
      return false;
    }
    // The socket may accept only part of the frame; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<std::string> LineChannel::take_line() {
  const auto end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer_.substr(0, end);
  // A buffer of "ab\ncd" gives "ab" and keeps "cd" until its newline arrives.
  buffer_.erase(0, end + 1);
  return line;
}

std::optional<std::string> LineChannel::receive(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto line = take_line()) return line;
    if (closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd_, POLLIN, 0};
    // A deadline already passed is clamped to 0, since a negative timeout would make poll wait
    // without end.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ready > 0 ? ::read(fd_, chunk, sizeof chunk) : -1;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closed_ = true;
      continue;  // a last line may still be whole in the buffer
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::pair<std::string_view, std::string_view> split_word(std::string_view line) {
  // "paused x 1" gives "paused" and "x 1"; without a space the rest is empty.
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

}  // namespace ostrel::bench
