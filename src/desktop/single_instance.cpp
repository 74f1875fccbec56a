/*
 * Uses the binding of a Unix stream socket as the lock, and the same socket as the channel for a
 * later start's message. acquire tries to bind; when the name is taken it connects and sends, and
 * when nothing answers on a socket file it removes the file and tries once more. The winner's
 * socket queues connections in the kernel from then on, until listen attaches a GLib source that
 * accepts them. A peer's bytes are gathered up to the end of its stream, then decoded and passed
 * to the callback.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ostrel::desktop {

namespace {

// A connected peer that takes longer than this to read or write a hand-over is given up.
constexpr int PEER_TIMEOUT_SECONDS = 2;

struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
  std::string path;  // empty for an abstract name
};

Result<Address> instance_address(std::string_view identifier) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  std::string name;
  // Only an absolute path will do: a relative one would name a different socket for each working
  // directory.
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    a.path = std::string(runtime_dir) + "/" + std::string(identifier);
    name = a.path;
  } else {
    // Abstract names have no file, so no permissions: the user id in the name keeps users apart,
    // and the peer check keeps a squatter from receiving anything.
    name = std::string(1, '\0') + std::string(identifier) + "-" + std::to_string(getuid());
  }
  // An equal size is refused too, which leaves room for the NUL that ends a path; the zeroed
  // `addr` supplies it.
  if (name.size() >= sizeof a.addr.sun_path) return fail("The path of Ostrel's start-up socket is too long.");
  std::memcpy(a.addr.sun_path, name.data(), name.size());
  // Every counted byte of an abstract name is part of the name, so it gets no extra one, while a
  // path counts its NUL: "/run/user/1000/x" adds 16 + 1 bytes to the offset.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (a.path.empty() ? 0 : 1));
  return a;
}

// The kernel supplies these credentials, so the peer cannot choose them. A failed query counts as
// another user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}

int new_socket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void set_timeouts(int fd) {
  timeval tv{PEER_TIMEOUT_SECONDS, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

enum class Connect { Sent, Refused };

// Connects and hands the message over; Refused when nothing listens (a stale socket file).
Result<Connect> hand_over(const Address& address, const HandOver& message) {
  const int fd = new_socket();
  if (fd < 0) return fail(Error::system(errno, "socket"));
  // Set before connect, because the send timeout also limits how long connect waits on a full
  // queue.
  set_timeouts(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    close(fd);
    // ENOENT means the socket file went away after bind found it. Like a refusal, it lets acquire
    // try again.
    if (error == ECONNREFUSED || error == ENOENT) return Connect::Refused;
    return fail(Error::system(error, "connect"));
  }
  // Checked before the first byte is sent, so another user's process learns neither the arguments
  // nor the directory.
  if (!peer_is_this_user(fd)) {
    close(fd);
    return fail("Ostrel's start-up socket belongs to another user.");
  }
  const std::string bytes = encode_hand_over(message);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error value here even where SIGPIPE is not ignored.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      close(fd);
      return fail(Error::system(error, "send"));
    }
    sent += static_cast<std::size_t>(n);
  }
  // The end of the stream is what marks the message as complete; the format carries no length.
  shutdown(fd, SHUT_WR);
  close(fd);
  return Connect::Sent;
}

// Holds an flock on "<socket>.lock" for its lifetime, so that two starts never both find the
// socket stale and one removes the other's fresh socket.
class StaleLock {
 public:
  explicit StaleLock(const std::string& socket_path) {
    // An abstract name leaves no file behind, so nothing can be stale.
    if (socket_path.empty()) return;
    // O_CLOEXEC keeps a program started through exec from inheriting the descriptor, and the lock
    // with it.
    fd_ = open((socket_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StaleLock() {
    // Closing gives the lock up. The file stays, because deleting it could leave two starts
    // holding locks on two different files.
    if (fd_ >= 0) close(fd_);
  }
  StaleLock(const StaleLock&) = delete;
  StaleLock& operator=(const StaleLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::string encode_hand_over(const HandOver& message) {
  // A working directory that is too long is sent as an empty one; its NUL still follows, so the
  // decoder finds the first field.
  std::string bytes = message.working_directory.size() < HAND_OVER_LIMIT ? message.working_directory : "";
  bytes += '\0';
  for (const std::string& argument : message.arguments) {
    // Stops at the first argument that does not fit, so those sent are an unbroken run from the
    // start. The 1 is for the NUL. A message of exactly HAND_OVER_LIMIT bytes passes here and in
    // on_readable.
    if (bytes.size() + argument.size() + 1 > HAND_OVER_LIMIT) break;
    bytes += argument;
    bytes += '\0';
  }
  return bytes;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
  // Refuses a message cut off inside a field, and guarantees that each find below succeeds. An
  // empty argument survives as two NULs in a row.
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  HandOver message;
  std::size_t at = bytes.find('\0');
  message.working_directory = std::string(bytes.substr(0, at));
  for (++at; at < bytes.size();) {
    const std::size_t end = bytes.find('\0', at);
    message.arguments.emplace_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  return message;
}

Result<std::variant<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver>> SingleInstance::acquire(
    std::string_view identifier, const HandOver& message) {
  auto address = instance_address(identifier);
  if (!address) return fail(address.error());
  // Held until acquire returns, over both attempts, the unlink and the step from bind to listen.
  // In that step a connecting start would be refused and take the new socket for a stale one.
  StaleLock lock(address->path);
  // The second round is for binding again after a stale file was removed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = new_socket();
    if (fd < 0) return fail(Error::system(errno, "socket"));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->length) == 0) {
      if (!address->path.empty()) chmod(address->path.c_str(), 0600);
      if (::listen(fd, 16) != 0) {
        const int error = errno;
        close(fd);
        return fail(Error::system(error, "listen"));
      }
      return std::unique_ptr<SingleInstance>(new SingleInstance(fd, address->path));
    }
    const int error = errno;
    close(fd);
    if (error != EADDRINUSE) return fail(Error::system(error, "bind"));
    auto sent = hand_over(*address, message);
    if (!sent) return fail(sent.error());
    if (*sent == Connect::Sent) return HandedOver{};
    // Nothing listens: the socket file of an instance that ended without removing it.
    if (address->path.empty() || (unlink(address->path.c_str()) != 0 && errno != ENOENT)) break;
  }
  return fail("Ostrel couldn't claim its start-up socket.");
}

// The accepting side, on the default main context. Shared with its GLib sources so that it lives
// until the last of them is removed.
struct SingleInstance::Listener {
  int fd = -1;
  guint source = 0;
  std::function<void(HandOver)> on_hand_over;

  // Each peer shares ownership of the Listener, so one still being read stays valid after the
  // SingleInstance is gone.
  struct Peer {
    std::shared_ptr<Listener> listener;
    int fd;
    std::string bytes;
  };

  static gboolean on_accept(gint, GIOCondition, gpointer data) {
    auto& self = *static_cast<std::shared_ptr<Listener>*>(data);
    // Takes every waiting connection and stops when accept4 fails, normally because none is left.
    // This needs the listening socket to be non-blocking, as listen makes it.
    for (;;) {
      const int peer = accept4(self->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (peer < 0) break;
      if (!peer_is_this_user(peer)) {
        close(peer);
        continue;
      }
      // The source owns the Peer: its destroy function closes the descriptor and frees the state,
      // so on_readable ends a peer just by returning G_SOURCE_REMOVE.
      g_unix_fd_add_full(G_PRIORITY_DEFAULT, peer, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                         on_readable, new Peer{self, peer, {}}, [](gpointer p) {
                           auto* peer_state = static_cast<Peer*>(p);
                           close(peer_state->fd);
                           delete peer_state;
                         });
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto& peer = *static_cast<Peer*>(data);
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(peer.fd, buffer, sizeof buffer);
      if (n > 0) {
        peer.bytes.append(buffer, static_cast<std::size_t>(n));
        if (peer.bytes.size() > HAND_OVER_LIMIT) return G_SOURCE_REMOVE;  // over the limit: dropped
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing more for now: the bytes so far stay in the peer until the next call.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n < 0) return G_SOURCE_REMOVE;  // a failed read delivers nothing
      break;                              // the end of the message
    }
    if (auto message = decode_hand_over(peer.bytes); message && peer.listener->on_hand_over) {
      peer.listener->on_hand_over(std::move(*message));
    }
    return G_SOURCE_REMOVE;
  }
};

SingleInstance::SingleInstance(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

SingleInstance::~SingleInstance() {
  // The source goes before the descriptor is closed, so GLib never polls a closed one. Clearing
  // the callback then silences peers that are still sending.
  if (listener_ && listener_->source != 0) g_source_remove(listener_->source);
  if (listener_) listener_->on_hand_over = nullptr;
  close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

void SingleInstance::listen(std::function<void(HandOver)> on_hand_over) {
  // A second call changes nothing; the first callback stays.
  if (listener_) return;
  g_unix_set_fd_nonblocking(fd_, TRUE, nullptr);
  listener_ = std::make_shared<Listener>();
  listener_->fd = fd_;
  listener_->on_hand_over = std::move(on_hand_over);
  // The source gets a shared_ptr of its own on the heap, deleted when the source is removed.
  listener_->source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd_, G_IO_IN, Listener::on_accept,
                                         new std::shared_ptr<Listener>(listener_),
                                         [](gpointer p) { delete static_cast<std::shared_ptr<Listener>*>(p); });
}

}  // namespace ostrel::desktop
