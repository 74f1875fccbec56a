#pragma once
// One running instance per user: a Unix stream socket named after the application identifier,
// in $XDG_RUNTIME_DIR (without it, in the abstract namespace, named after the identifier and the
// user id). Binding the socket is the lock. A second start connects instead, hands over its
// arguments and working directory, and ends.
//
// Acquiring needs no display and no GTK, so a second start hands over even where no window could
// open. Both ends check that the other process belongs to the same user (SO_PEERCRED).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace ostrel::desktop {

// The largest hand-over accepted, in bytes of its encoded form.
inline constexpr std::size_t HAND_OVER_LIMIT = 64 * 1024;

struct HandOver {
  std::vector<std::string> arguments;
  std::string working_directory;
  bool operator==(const HandOver&) const = default;
};

// The encoded form: the working directory, then each argument, each followed by a NUL byte.
// Arguments that would take it past HAND_OVER_LIMIT are left out, from the last one back.
std::string encode_hand_over(const HandOver& message);
// Nothing for a message without its working directory.
std::optional<HandOver> decode_hand_over(std::string_view bytes);

class SingleInstance {
 public:
  struct HandedOver {};  // another instance runs and has the message

  // Becomes the running instance, or hands `message` over to the one that runs. Fails when the
  // socket can be neither bound nor reached, or belongs to another user.
  static Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> acquire(std::string_view identifier,
                                                                                  const HandOver& message);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // From now on each hand-over of the same user reaches `on_hand_over` on the thread that runs
  // the default GLib main context (the main thread). Once.
  void listen(std::function<void(HandOver)> on_hand_over);

 private:
  struct Listener;
  SingleInstance(int fd, std::string path);
  int fd_;
  std::string path_;  // the socket file to remove at the end; empty for an abstract name
  std::shared_ptr<Listener> listener_;
};

}  // namespace ostrel::desktop
