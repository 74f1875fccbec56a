#pragma once
// Failures are values. An Error carries the one-sentence message a user sees, unchanged, and a
// chain of causes that add context ("rename: Permission denied"). Library exceptions are caught
// where the library is called and turned into an Error there.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

// The closed list of error kinds. Most callers only need the message; the kind lets a caller
// react to a class of failure without matching on text.
enum class ErrorKind {
  User,       // a failure explained to the user by its message; the default
  System,     // an operating-system call failed; `code` holds errno
  Timeout,    // a deadline passed; the message is "deadline has elapsed"
  Cancelled,  // the work was cancelled by its owner
  Closed,     // the other end of a channel, stream or connection is gone
  Invalid,    // data from outside (a file, a peer, a page) did not have the expected form
};

struct Error {
  ErrorKind kind = ErrorKind::User;
  std::string message;              // one complete sentence, or a library's own text
  std::vector<std::string> causes;  // outermost first
  int code = 0;                     // errno for System errors, otherwise 0

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::User) : kind(k), message(std::move(msg)) {}

  // An operating-system error: the message is strerror's text for `errno_value`.
  static Error system(int errno_value);
  // An operating-system error with the operation named as its first cause ("open: ...").
  static Error system(int errno_value, std::string_view operation);

  // Adds context behind the message: "message: cause".
  Error&& with_cause(std::string cause) &&;
  Error& with_cause(std::string cause) &;

  // Replaces the message with `outer` and keeps the old message as the first cause, as a
  // caller does when it wraps a lower error in its own sentence.
  Error wrapped(std::string outer) const;

  // "message: cause: cause".
  std::string describe() const;

  bool is(ErrorKind k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `return fail("Choose a name between 1 and 32 characters.");`
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::User) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The runtime's time-out text, which can become a job's error text.
inline constexpr std::string_view DEADLINE_ELAPSED = "deadline has elapsed";

}  // namespace ostrel
