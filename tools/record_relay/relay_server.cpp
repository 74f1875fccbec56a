#include "record_relay/relay_server.hpp"

#include <cstdint>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/codecs.hpp"
#include "p2p/signed_record.hpp"

namespace ostrel::relay {
namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

constexpr std::size_t MAX_HEAD = 8192;
constexpr std::size_t MAX_QUEUED = 64;  // accepted connections waiting for a worker
constexpr auto SWEEP_EVERY = std::chrono::minutes(10);
constexpr std::size_t KEY_TEXT = 52;  // a 32-byte key in z-base-32

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
}

// The peer's address without its port, as bytes: what the per-address count is kept under.
std::string host_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  return std::string(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
}

std::optional<crypto::PublicKey> key_of_path(std::string_view target) {
  if (target.size() != 1 + KEY_TEXT || target[0] != '/') return std::nullopt;
  auto bytes = base::zbase32_decode(target.substr(1));
  if (!bytes || bytes->size() != crypto::ED25519_PUBLIC_KEY_SIZE) return std::nullopt;
  crypto::PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// ---------------------------------------------------------------------------------------------
// Stored records.

struct Stored {
  Bytes body;  // the relay form
  std::uint64_t timestamp = 0;
  WallClock::time_point stored_at;
};

enum class PutOutcome { Stored, NotNewer, Full, WriteFailed };

class Store {
 public:
  Store(std::filesystem::path folder, std::chrono::seconds keep, std::size_t max_records)
      : folder_(std::move(folder)), keep_(keep), max_records_(max_records) {}

  Status load() {
    if (folder_.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return fail(Error("cannot create the store folder").with_cause(ec.message()));
    ::chmod(folder_.c_str(), 0700);
    for (const auto& item : std::filesystem::directory_iterator(folder_, ec)) {
      const std::string name = item.path().filename().string();
      auto key = key_of_path("/" + name);
      if (!key || !item.is_regular_file()) continue;
      std::ifstream in(item.path(), std::ios::binary);
      Bytes body(p2p::MAX_SIGNED_RECORD + 1);
      in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
      body.resize(static_cast<std::size_t>(in.gcount()));
      auto record = p2p::SignedRecord::decode(*key, body);
      if (!record) continue;
      const auto mtime = std::filesystem::last_write_time(item.path(), ec);
      if (ec) continue;
      const auto stored_at = std::chrono::time_point_cast<WallClock::duration>(std::chrono::file_clock::to_sys(mtime));
      records_[name] = Stored{std::move(body), record->timestamp, stored_at};
    }
    if (ec) return fail(Error("cannot read the store folder").with_cause(ec.message()));
    sweep();
    return {};
  }

  std::optional<Bytes> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(key);
    if (found == records_.end()) return std::nullopt;
    if (expired(found->second)) {
      drop(found);
      return std::nullopt;
    }
    return found->second.body;
  }

  PutOutcome put(const std::string& key, Bytes body, std::uint64_t timestamp) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(key);
    if (found != records_.end() && !expired(found->second) && found->second.timestamp >= timestamp) {
      return PutOutcome::NotNewer;
    }
    if (found == records_.end() && records_.size() >= max_records_) {
      // Swept only when a record can have expired: PUTs refused at the cap must not each walk the map.
      if (oldest_ < WallClock::now() - keep_) sweep_locked();
      if (records_.size() >= max_records_) return PutOutcome::Full;
    }
    if (!persist(key, body)) return PutOutcome::WriteFailed;
    const auto now = WallClock::now();
    records_[key] = Stored{std::move(body), timestamp, now};
    oldest_ = std::min(oldest_, now);
    return PutOutcome::Stored;
  }

  void sweep() {
    std::lock_guard lock(mutex_);
    sweep_locked();
  }

 private:
  void sweep_locked() {
    oldest_ = WallClock::time_point::max();
    for (auto it = records_.begin(); it != records_.end();) {
      auto next = std::next(it);
      if (expired(it->second)) drop(it);
      else oldest_ = std::min(oldest_, it->second.stored_at);
      it = next;
    }
  }

  bool expired(const Stored& s) const { return WallClock::now() - s.stored_at > keep_; }

  void drop(std::map<std::string, Stored>::iterator it) {
    if (!folder_.empty()) {
      std::error_code ec;
      std::filesystem::remove(folder_ / it->first, ec);
    }
    records_.erase(it);
  }

  // Writes the record through a temporary file that then replaces the old one.
  bool persist(const std::string& key, const Bytes& body) {
    if (folder_.empty()) return true;
    const auto temporary = folder_ / ("." + key + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), (folder_ / key).c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
  }

  std::filesystem::path folder_;
  std::chrono::seconds keep_;
  std::size_t max_records_;
  std::mutex mutex_;
  std::map<std::string, Stored> records_;
  // No kept record is older. A drop or a replacement since the last sweep leaves it early, which
  // costs one sweep that finds nothing.
  WallClock::time_point oldest_ = WallClock::time_point::max();
};

// ---------------------------------------------------------------------------------------------
// One connection: plain or TLS over a non-blocking socket, every wait bounded by the deadline.

class Channel {
 public:
  Channel(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  virtual ~Channel() = default;
  virtual bool handshake() { return true; }
  // Bytes read (0 at the end of the stream), or -1 on an error or at the deadline.
  virtual long read(std::uint8_t* out, std::size_t n) = 0;
  virtual bool write_all(ByteView data) = 0;
  virtual void close() {}
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

 protected:
  // Waits until the socket is ready in the direction asked; false at the deadline or on error.
  bool wait(bool for_write) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    return r > 0 && (p.revents & (for_write ? POLLOUT : POLLIN | POLLHUP)) != 0;
  }
  int fd_;
  Clock::time_point deadline_;
};

class PlainChannel final : public Channel {
 public:
  using Channel::Channel;
  long read(std::uint8_t* out, std::size_t n) override {
    while (true) {
      const ssize_t r = ::recv(fd_, out, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(false)) return -1;
    }
  }
  bool write_all(ByteView data) override {
    while (!data.empty()) {
      const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data = data.subspan(static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(true)) continue;
      return false;
    }
    return true;
  }
};

class TlsChannel final : public Channel {
 public:
  TlsChannel(int fd, Clock::time_point deadline, gnutls_certificate_credentials_t credentials)
      : Channel(fd, deadline) {
    ok_ = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK) == GNUTLS_E_SUCCESS;
    ok_ = ok_ && gnutls_set_default_priority(session_) == GNUTLS_E_SUCCESS;
    ok_ = ok_ && gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials) == GNUTLS_E_SUCCESS;
    if (ok_) {
      gnutls_transport_set_int(session_, fd);
      // A client that hangs up mid-answer must not raise SIGPIPE in the process serving it.
      gnutls_transport_set_push_function(session_, [](gnutls_transport_ptr_t transport, const void* data,
                                                        std::size_t size) -> ssize_t {
        const int socket = static_cast<int>(reinterpret_cast<std::intptr_t>(transport));
        return ::send(socket, data, size, MSG_NOSIGNAL);
      });
    }
  }
  ~TlsChannel() override {
    if (session_) gnutls_deinit(session_);
  }

  bool handshake() override {
    if (!ok_) return false;
    while (true) {
      const int r = gnutls_handshake(session_);
      if (r == GNUTLS_E_SUCCESS) return true;
      if (gnutls_error_is_fatal(r)) return false;
      if (!retry(r)) return false;
    }
  }
  long read(std::uint8_t* out, std::size_t n) override {
    while (true) {
      const ssize_t r = gnutls_record_recv(session_, out, n);
      if (r >= 0) return r;
      if (r == GNUTLS_E_PREMATURE_TERMINATION) return 0;
      if (gnutls_error_is_fatal(static_cast<int>(r)) || !retry(static_cast<int>(r))) return -1;
    }
  }
  bool write_all(ByteView data) override {
    while (!data.empty()) {
      const ssize_t r = gnutls_record_send(session_, data.data(), data.size());
      if (r > 0) {
        data = data.subspan(static_cast<std::size_t>(r));
        continue;
      }
      if (r == 0 || gnutls_error_is_fatal(static_cast<int>(r)) || !retry(static_cast<int>(r))) return false;
    }
    return true;
  }
  void close() override {
    if (ok_) gnutls_bye(session_, GNUTLS_SHUT_WR);  // best effort; the socket closes next
  }

 private:
  bool retry(int code) {
    if (Clock::now() >= deadline_) return false;
    if (code == GNUTLS_E_INTERRUPTED) return true;
    if (code != GNUTLS_E_AGAIN) return true;  // a warning alert: go on
    return wait(gnutls_record_get_direction(session_) == 1);
  }
  gnutls_session_t session_ = nullptr;
  bool ok_ = false;
};

// ---------------------------------------------------------------------------------------------
// HTTP.

struct Request {
  std::string method;
  std::string target;
  std::optional<std::size_t> content_length;
  bool chunked = false;
  Bytes body;  // what followed the head in the buffer
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the head; nullopt when it is malformed.
std::optional<Request> parse_head(std::string_view head, ByteView rest) {
  Request request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  // A head of the request line alone has no line end left in it.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    line_end = head.find("\r\n", pos);
    if (line_end == std::string_view::npos) line_end = head.size();
    const std::string_view header = head.substr(pos, line_end - pos);
    pos = line_end + 2;
    if (header.empty()) continue;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string name = lower(trim(header.substr(0, colon)));
    const std::string_view value = trim(header.substr(colon + 1));
    if (name == "content-length") {
      if (request.content_length || value.empty() || value.size() > 9) return std::nullopt;
      std::size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      request.content_length = n;
    } else if (name == "transfer-encoding") {
      request.chunked = true;
    }
  }
  request.body.assign(rest.begin(), rest.end());
  return request;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

Bytes response(int status, ByteView body = {}, bool with_body = true) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_of(status)) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) head += "Content-Type: application/octet-stream\r\n";
  if (status == 405) head += "Allow: GET, HEAD, PUT\r\n";
  head += "Connection: close\r\n\r\n";
  Bytes out(head.begin(), head.end());
  if (with_body) out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct RelayServer::Impl {
  RelayOptions options;
  Store store{options.store, options.keep, options.max_records};
  gnutls_certificate_credentials_t credentials = nullptr;
  int listener = -1;
  int wake = -1;  // eventfd that ends the accepting thread's poll
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable ready;
  struct Accepted {
    int fd = -1;
    std::string host;  // host_of the peer
  };
  std::deque<Accepted> queue;
  std::set<int> active;
  std::map<std::string, unsigned> open_by_host;  // connections queued or served, per peer address
  bool stopping = false;
  std::thread acceptor;
  std::vector<std::thread> workers;

  explicit Impl(RelayOptions o) : options(std::move(o)) {}
  ~Impl() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }

  void accept_loop() {
    auto next_sweep = Clock::now() + SWEEP_EVERY;
    while (true) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(fds, 2, 60'000);
      if (fds[1].revents) return;
      if (Clock::now() >= next_sweep) {
        store.sweep();
        next_sweep = Clock::now() + SWEEP_EVERY;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t peer_size = sizeof peer;
      const int fd =
          ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string host = host_of(peer);
      std::lock_guard lock(mutex);
      unsigned& open = open_by_host[host];
      if (stopping || queue.size() >= MAX_QUEUED || open >= options.per_address) {
        if (open == 0) open_by_host.erase(host);
        ::close(fd);
        continue;
      }
      ++open;
      queue.push_back({fd, std::move(host)});
      ready.notify_one();
    }
  }

  void work() {
    while (true) {
      Accepted accepted;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        accepted = std::move(queue.front());
        queue.pop_front();
        active.insert(accepted.fd);
      }
      serve(accepted.fd);
      {
        std::lock_guard lock(mutex);
        active.erase(accepted.fd);
        if (auto open = open_by_host.find(accepted.host); open != open_by_host.end() && --open->second == 0) {
          open_by_host.erase(open);
        }
      }
      ::close(accepted.fd);
    }
  }

  void serve(int fd) {
    const auto started = Clock::now();
    const auto deadline = started + options.io_timeout;
    // A client that connects and sends nothing gives its worker back after the head's deadline.
    const auto head_deadline = std::min(deadline, started + options.head_timeout);
    std::unique_ptr<Channel> channel;
    if (options.plain_http) channel = std::make_unique<PlainChannel>(fd, head_deadline);
    else channel = std::make_unique<TlsChannel>(fd, head_deadline, credentials);
    if (!channel->handshake()) return;
    const Bytes answer = handle(*channel, deadline);
    if (!answer.empty()) channel->write_all(answer);
    channel->close();
  }

  Bytes handle(Channel& channel, Clock::time_point deadline) {
    Bytes buffer;
    std::size_t head_end = std::string_view::npos;
    std::uint8_t chunk[4096];
    while (head_end == std::string_view::npos) {
      if (buffer.size() > MAX_HEAD) return response(431);
      const long n = channel.read(chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.insert(buffer.end(), chunk, chunk + n);
      head_end = as_text(buffer).find("\r\n\r\n");
    }
    if (head_end > MAX_HEAD) return response(431);
    auto request = parse_head(as_text(buffer).substr(0, head_end), ByteView(buffer).subspan(head_end + 4));
    if (!request) return response(400);
    channel.set_deadline(deadline);

    const bool head_only = request->method == "HEAD";
    if (request->method == "GET" || head_only) {
      auto key = key_of_path(request->target);
      if (!key) return response(404, {}, !head_only);
      auto body = store.get(request->target.substr(1));
      if (!body) return response(404, {}, !head_only);
      return response(200, *body, !head_only);
    }
    if (request->method != "PUT") return response(405);

    auto key = key_of_path(request->target);
    if (!key) return response(400);
    if (request->chunked || !request->content_length) return response(411);
    const std::size_t length = *request->content_length;
    if (length > p2p::MAX_SIGNED_RECORD) return response(413);
    Bytes& body = request->body;
    while (body.size() < length) {
      const long n = channel.read(chunk, std::min(sizeof chunk, length - body.size()));
      if (n <= 0) return {};
      body.insert(body.end(), chunk, chunk + n);
    }
    if (body.size() != length) return response(400);
    auto record = p2p::SignedRecord::decode(*key, body);
    if (!record || !record->attributes()) return response(400);
    switch (store.put(request->target.substr(1), std::move(body), record->timestamp)) {
      case PutOutcome::Stored: return response(204);
      case PutOutcome::NotNewer: return response(409);
      case PutOutcome::Full: return response(503);
      case PutOutcome::WriteFailed: return response(500);
    }
    return response(500);
  }
};

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  const RelayOptions& o = impl->options;

  sockaddr_storage address{};
  socklen_t address_size = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, o.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(o.port);
    address_size = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address); ::inet_pton(AF_INET6, o.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(o.port);
    address_size = sizeof(sockaddr_in6);
  } else {
    return fail("the listening address must be a numeric IPv4 or IPv6 address", ErrorKind::Invalid);
  }
  if (o.plain_http && !is_loopback(address)) {
    return fail("plain HTTP is served only on a loopback address", ErrorKind::Invalid);
  }
  if (!o.plain_http) {
    if (gnutls_certificate_allocate_credentials(&impl->credentials) != GNUTLS_E_SUCCESS) {
      return fail("cannot allocate TLS credentials", ErrorKind::System);
    }
    const int r = gnutls_certificate_set_x509_key_file(impl->credentials, o.cert_file.c_str(), o.key_file.c_str(),
                                                       GNUTLS_X509_FMT_PEM);
    if (r < 0) return fail(Error("cannot load the certificate and key", ErrorKind::Invalid).with_cause(gnutls_strerror(r)));
  }
  if (auto loaded = impl->store.load(); !loaded) return std::unexpected(loaded.error());

  impl->listener = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return std::unexpected(Error::system(errno, "socket"));
  const int on = 1;
  ::setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&address), address_size) != 0) {
    return std::unexpected(Error::system(errno, "bind"));
  }
  if (::listen(impl->listener, 128) != 0) return std::unexpected(Error::system(errno, "listen"));
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  impl->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) return std::unexpected(Error::system(errno, "eventfd"));

  Impl* raw = impl.get();
  raw->acceptor = std::thread([raw] { raw->accept_loop(); });
  for (unsigned i = 0; i < std::max(1u, o.workers); ++i) raw->workers.emplace_back([raw] { raw->work(); });
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() { stop(); }

std::uint16_t RelayServer::port() const { return impl_->port; }

std::string RelayServer::address() const {
  const std::string& host = impl_->options.host;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return (impl_->options.plain_http ? "http://" : "https://") + shown + ":" + std::to_string(impl_->port);
}

void RelayServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (const auto& accepted : impl_->queue) ::close(accepted.fd);
    impl_->queue.clear();
    for (int fd : impl_->active) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->ready.notify_all();
  const std::uint64_t one = 1;
  (void)::write(impl_->wake, &one, sizeof one);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (auto& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace ostrel::relay
