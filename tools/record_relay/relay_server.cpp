/*
 * Serves signed records over HTTP from a map in memory, backed by one file per key when a folder
 * is given. RelayServer::start validates the options, loads credentials and stored records, and
 * only then opens the HTTP server, whose tasks call RelayHandler. A GET or HEAD is answered from
 * the Store as soon as its head is read, while a PUT passes the checks on its head, has its body
 * read and decoded against the key in its path, and then goes to Store::put. Requests, blocking
 * jobs and the periodic sweep meet at the Store's mutex.
 */
#include "record_relay/relay_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/codecs.hpp"
#include "p2p/signed_record.hpp"
#include "record_relay/http_server.hpp"
#include "runtime/clock.hpp"

namespace ostrel::relay {
namespace {

using WallClock = std::chrono::system_clock;

constexpr auto SWEEP_EVERY = std::chrono::minutes(10);
// 32 bytes are 256 bits, and at 5 bits a character that takes 51.2, rounded up to 52.
constexpr std::size_t KEY_TEXT = 52;  // a 32-byte key in z-base-32

// Also decides which file names load() takes for records, so a request path and a stored file pass
// the same test.
std::optional<crypto::PublicKey> key_of_path(std::string_view target) {
  if (target.size() != 1 + KEY_TEXT || target[0] != '/') return std::nullopt;
  auto bytes = base::zbase32_decode(target.substr(1));
  // The copy below takes its length from the decoded bytes, so any other length has to stop here.
  if (!bytes || bytes->size() != crypto::ED25519_PUBLIC_KEY_SIZE) return std::nullopt;
  crypto::PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// ---------------------------------------------------------------------------------------------
// Stored records.

struct Stored {
  Bytes body;  // the relay form
  // Taken from the signed record and compared to tell which of two records is newer; expiry goes
  // by stored_at, the relay's own time.
  std::uint64_t timestamp = 0;
  WallClock::time_point stored_at;
};

// With any outcome but Stored, a record the key already had stays in the map.
enum class PutOutcome { Stored, NotNewer, Full, WriteFailed };

class Store {
 public:
  Store(std::filesystem::path folder, std::chrono::seconds keep, std::size_t max_records)
      : folder_(std::move(folder)), keep_(keep), max_records_(max_records) {}

  // Fills the map without the mutex, so it must finish before anything else can reach the store.
  // Files that are not valid records are skipped and left in place.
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
      // One byte over the limit, so that an oversized file reaches decode as too long instead of
      // being cut to a permitted length.
      Bytes body(p2p::MAX_SIGNED_RECORD + 1);
      in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
      body.resize(static_cast<std::size_t>(in.gcount()));
      auto record = p2p::SignedRecord::decode(*key, body);
      if (!record) continue;
      const auto mtime = std::filesystem::last_write_time(item.path(), ec);
      if (ec) continue;
      // The file's time stands in for the moment of storing, so age carries over a restart: with
      // the default keep of 8 days, a file written 3 days ago has 5 left.
      const auto stored_at = std::chrono::time_point_cast<WallClock::duration>(std::chrono::file_clock::to_sys(mtime));
      records_[name] = Stored{std::move(body), record->timestamp, stored_at};
    }
    if (ec) return fail(Error("cannot read the store folder").with_cause(ec.message()));
    // Drops what expired while the relay was down and sets oldest_, which the insertions above
    // leave alone.
    sweep();
    return {};
  }

  // An expired record is dropped on sight, so a reader never gets one that the sweep has yet to
  // reach. The body is copied out while the lock is held.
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

  // The comparison, the file and the map entry share one lock, so two PUTs for a key cannot both
  // pass the check and leave the older one in place.
  PutOutcome put(const std::string& key, Bytes body, std::uint64_t timestamp) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(key);
    // An equal timestamp is refused too: over a stored 100, 100 fails and 101 passes. Once the
    // stored record has expired, even 50 is accepted.
    if (found != records_.end() && !expired(found->second) && found->second.timestamp >= timestamp) {
      return PutOutcome::NotNewer;
    }
    // Replacing a key's record does not grow the map, so the cap applies to new keys only.
    if (found == records_.end() && records_.size() >= max_records_) {
      // Swept only when a record can have expired: PUTs refused at the cap must not each walk the map.
      if (oldest_ < WallClock::now() - keep_) sweep_locked();
      if (records_.size() >= max_records_) return PutOutcome::Full;
    }
    // The file goes first: if writing fails, the map still holds the previous record.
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
  // The caller holds mutex_. oldest_ is rebuilt from the survivors; with none left it stays at
  // max, and put() sees no reason to sweep.
  void sweep_locked() {
    oldest_ = WallClock::time_point::max();
    for (auto it = records_.begin(); it != records_.end();) {
      // Taken before drop(), whose erase invalidates only the erased iterator.
      auto next = std::next(it);
      if (expired(it->second)) drop(it);
      else oldest_ = std::min(oldest_, it->second.stored_at);
      it = next;
    }
  }

  // A record aged exactly keep_ is still kept, which matches the strict comparison in put().
  bool expired(const Stored& s) const { return WallClock::now() - s.stored_at > keep_; }

  // A failed removal is ignored: the file keeps its old time, so the sweep at the next load tries
  // again.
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
    // In the same folder, so the rename stays within one file system. The dot and suffix make the
    // name 57 characters, not 52, so load() passes over a leftover.
    const auto temporary = folder_ / ("." + key + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    // fsync and close stand before "&& ok" so that they run even after a failed write. Syncing
    // before the rename keeps the final name from pointing at data not yet on disk.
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
// Requests.

class RelayHandler final : public HttpHandler {
 public:
  explicit RelayHandler(const RelayOptions& options)
      : store(options.store, options.keep, options.max_records), writes_disk_(!options.store.empty()) {}

  // A PUT is turned down here, before its body is read, for everything that the head alone can
  // show.
  std::variant<Bytes, std::size_t> on_head(const HttpRequest& request) override {
    const bool head_only = request.method == "HEAD";
    if (request.method == "GET" || head_only) {
      auto key = key_of_path(request.target);
      if (!key) return http_response(404, {}, !head_only);
      auto body = store.get(request.target.substr(1));
      if (!body) return http_response(404, {}, !head_only);
      return http_response(200, *body, !head_only);
    }
    if (request.method != "PUT") return http_response(405);
    if (!key_of_path(request.target)) return http_response(400);
    // The returned length tells the server how much to read, so a PUT without one cannot go on.
    if (request.chunked || !request.content_length) return http_response(411);
    if (*request.content_length > p2p::MAX_SIGNED_RECORD) return http_response(413);
    return *request.content_length;
  }

  runtime::Task<Bytes> on_body(HttpRequest request) override {
    // Not checked for empty: on_head returned a length only after this same target had decoded.
    const auto key = key_of_path(request.target);
    auto record = p2p::SignedRecord::decode(*key, request.body);
    if (!record || !record->attributes()) co_return http_response(400);
    std::string name = request.target.substr(1);
    const std::uint64_t timestamp = record->timestamp;
    // Stands if the blocking job brings back no result, so the client gets a 500.
    PutOutcome outcome = PutOutcome::WriteFailed;
    if (!writes_disk_) {
      outcome = store.put(name, std::move(request.body), timestamp);
    } else {
      // The file is written and synced off the loop, which serves the other connections meanwhile.
      auto job = [this, name = std::move(name), body = std::move(request.body), timestamp]() mutable {
        return store.put(name, std::move(body), timestamp);
      };
      auto put = co_await runtime::spawn_blocking(std::move(job));
      if (put) outcome = *put;
    }
    co_return answer_of(outcome);
  }

  // Public because start() loads it and the sweeper task sweeps it.
  Store store;

 private:
  static Bytes answer_of(PutOutcome outcome) {
    switch (outcome) {
      case PutOutcome::Stored: return http_response(204);
      case PutOutcome::NotNewer: return http_response(409);
      case PutOutcome::Full: return http_response(503);
      case PutOutcome::WriteFailed: return http_response(500);
    }
    return http_response(500);
  }

  bool writes_disk_;
};

// Drops expired records now and then, so that keys nobody asks for again do not stay for ever.
runtime::Task<void> sweep_now_and_then(std::shared_ptr<RelayHandler> handler, runtime::Clock& clock) {
  while (true) {
    co_await runtime::sleep(clock, SWEEP_EVERY);
    // The job holds its own reference to the handler, so the store outlives a sweep still running
    // when the task is aborted. It runs off the loop because dropping records deletes files.
    auto job = [handler] { handler->store.sweep(); };
    co_await runtime::spawn_blocking(std::move(job));
  }
}

using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

Result<Credentials> load_credentials(const RelayOptions& o) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != GNUTLS_E_SUCCESS) {
    return fail("cannot allocate TLS credentials", ErrorKind::System);
  }
  // Owned before the files are loaded, so the error return below frees it.
  Credentials credentials(raw, gnutls_certificate_free_credentials);
  const int r = gnutls_certificate_set_x509_key_file(raw, o.cert_file.c_str(), o.key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (r < 0) return fail(Error("cannot load the certificate and key", ErrorKind::Invalid).with_cause(gnutls_strerror(r)));
  return credentials;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct RelayServer::Impl {
  RelayOptions options;
  std::unique_ptr<runtime::Runtime> own_loop;  // null on the caller's loop
  std::unique_ptr<HttpServer> http;
  runtime::JoinHandle<void> sweeper;
  std::uint16_t port = 0;
  std::atomic_bool stopped = false;
};

// The loop moves into the server only on success; after a failure it ends with this call.
Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayOptions options) {
  auto loop = std::make_unique<runtime::Runtime>(1, 1);
  auto server = start(std::move(options), loop->executor());
  if (server) (*server)->impl_->own_loop = std::move(loop);
  return server;
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayOptions options, const runtime::Executor& loop) {
  std::error_code error;
  const auto host = asio::ip::make_address(options.host, error);
  if (error) return fail("the listening address must be a numeric IPv4 or IPv6 address", ErrorKind::Invalid);
  if (options.plain_http && !host.is_loopback()) {
    return fail("plain HTTP is served only on a loopback address", ErrorKind::Invalid);
  }
  HttpServerOptions http;
  http.listen = asio::ip::tcp::endpoint(host, options.port);
  http.max_connections = options.max_connections;
  http.per_address = options.per_address;
  http.head_timeout = options.head_timeout;
  http.io_timeout = options.io_timeout;
  http.clock = options.clock;
  http.on_head_started = options.on_head_started;
  http.on_head_read = options.on_head_read;
  if (!options.plain_http) {
    auto credentials = load_credentials(options);
    if (!credentials) return std::unexpected(credentials.error());
    http.credentials = std::move(*credentials);
  }
  auto handler = std::make_shared<RelayHandler>(options);
  // Must come before HttpServer::start, since requests can arrive as soon as that returns.
  if (auto loaded = handler->store.load(); !loaded) return std::unexpected(loaded.error());

  auto served = HttpServer::start(std::move(http), handler, loop);
  if (!served) return std::unexpected(served.error());
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Asked of the server, because a requested port of 0 is replaced by one the system picks.
  impl->port = (*served)->port();
  impl->http = std::move(*served);
  // Read through impl, as options has been moved from by now.
  runtime::Clock& clock = impl->options.clock ? *impl->options.clock : runtime::real_clock();
  impl->sweeper = runtime::spawn(loop, sweep_now_and_then(handler, clock));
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

// Only the first call does the work; a concurrent second one returns at once, perhaps before the
// first has finished. The runtime is shut down last, after the tasks on it were told to end, and a
// caller's loop is left running.
void RelayServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->http->stop();
  impl_->sweeper.abort();
  if (impl_->own_loop) impl_->own_loop->shutdown();
}

}  // namespace ostrel::relay
