#pragma once
// The record relay server: keeps the newest signed record of each public key and serves it.
//
//   PUT /<52-character z-base-32 key>   body: the relay form of a record signed by that key.
//       204 stored; 400 bad key, body or signature; 409 not newer than the stored record;
//       411 no Content-Length; 413 a packet over 1,000 bytes; 503 the relay holds max_records
//       unexpired records and the key is not among them.
//   GET /<key>                          200 with the stored relay form; 404 none.
//
// Records are kept for `keep` after they were stored (at least the 7-day life of an invite),
// in memory and, when a store folder is given, one file per key there, so they outlive a
// restart. HTTPS uses the operator's certificate chain and key (GnuTLS); plain HTTP is allowed
// only on a loopback address. Every connection carries one request and is closed after the
// answer (record_relay/http_server.hpp has the limits on what one client may hold).
//
// Threads: one event-loop thread serves every connection, and one more writes the store folder,
// both owned by the RelayServer and joined by stop() or the destructor; or the caller's loop (see
// start). The methods may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::relay {

struct RelayOptions {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address to listen on
  std::uint16_t port = 0;          // 0: chosen by the system (see RelayServer::port)
  std::filesystem::path cert_file;  // PEM certificate chain, server first
  std::filesystem::path key_file;   // PEM private key
  bool plain_http = false;          // only with a loopback host
  std::filesystem::path store;      // empty: records in memory only
  std::chrono::seconds keep{8 * 24 * 3600};
  // Records of distinct keys kept at once: at the largest size about 250 MB in memory.
  std::size_t max_records = 200'000;
  std::chrono::milliseconds io_timeout{10'000};   // the most one request may take
  std::chrono::milliseconds head_timeout{2'000};  // the most its handshake and head may take
  // Connections open at once; past them new clients wait in the listening queue.
  std::size_t max_connections = 10'000;
  // Connections one IPv4 address or IPv6 /64 may hold at once, so that one host holding idle
  // connections cannot take every place.
  unsigned per_address = 4;
  // The time of the connections' deadlines and of the store's sweeps (none: the real clock); it
  // must outlive the server's tasks (on its own loop: the server). How long a record is kept is
  // measured on the system's wall clock, as its file's time is.
  runtime::Clock* clock = nullptr;
  // For a test: called as a request's head starts and once it has been read (see
  // HttpServerOptions::on_head_started and on_head_read).
  std::function<void()> on_head_started;
  std::function<void()> on_head_read;
};

class RelayServer {
 public:
  // Loads the certificate and the stored records, binds and starts serving on a loop of its own.
  static Result<std::unique_ptr<RelayServer>> start(RelayOptions options);
  // The same on the tasks of `loop`, whose runtime must run until stop() (a benchmark that
  // serves something else beside the relay on one loop).
  static Result<std::unique_ptr<RelayServer>> start(RelayOptions options, const runtime::Executor& loop);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" (or http), the address a client is given.
  std::string address() const;
  // Stops accepting and ends the open connections; on its own loop, joins the threads. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::relay
