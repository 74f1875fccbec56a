#pragma once
// Text lines both ways over one socket between a benchmark and its child program. Owns the fd;
// called from one thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::bench {

class LineChannel {
 public:
  explicit LineChannel(int fd) : fd_(fd) {}
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  // Sends `line` (no newline in it); false when the other end is gone.
  bool send(std::string_view line);
  // The next whole line, waiting at most `limit` for it; nullopt when none came in time or the
  // other end closed (then closed() holds).
  std::optional<std::string> receive(std::chrono::milliseconds limit);
  bool closed() const { return closed_; }

 private:
  std::optional<std::string> take_line();

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

// The first word of `line`, and the rest after one space.
std::pair<std::string_view, std::string_view> split_word(std::string_view line);

}  // namespace ostrel::bench
