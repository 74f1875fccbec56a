#pragma once
// The program's one HTTPS client, over libcurl: a request with a total time limit, no redirects,
// a cap on the response size and a way to stop it from another thread.
//
// `https_request` blocks the calling thread until the exchange ends, so tasks run it on the
// runtime's blocking pool (runtime::spawn_blocking) and set its HttpsCancel when they are
// cancelled; the request then stops within about 50 ms. Safe to call from any number of threads
// at once: each call has its own connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::base {

enum class HttpMethod { Get, Put };

struct HttpsRequest {
  HttpMethod method = HttpMethod::Get;
  // "https://..." ("http://" only where the caller allows it: the client speaks both).
  std::string url;
  Bytes body;                        // sent with Put
  std::string content_type = "application/octet-stream";
  // The whole exchange, connecting included, measured on base::monotonic_now() (so a test clock
  // moves it).
  std::chrono::milliseconds timeout{8'000};
  std::size_t max_response = 1u << 20;       // bytes of body; more fails the request
  // When set, the body is handed over in pieces as it arrives instead of being kept in the
  // response (a download to disk); returning false stops the request (kind Cancelled).
  std::function<bool(ByteView piece)> on_body;
  // When not empty, a PEM file of certificate authorities trusted instead of the system's (a
  // test's throw-away authority).
  std::string ca_file;
};

struct HttpsResponse {
  long status = 0;  // the HTTP status code; redirects are returned, not followed
  Bytes body;       // empty when the request had an on_body sink
};

// Set from any thread to stop a request that is running (or about to run) with it.
class HttpsCancel {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The exchange's status and body, whatever the status. Failures: kind Timeout with
// DEADLINE_ELAPSED when the time limit passed, Cancelled when `cancel` was set, Invalid for a bad
// address or a body over the cap, System for every transport failure (name resolution,
// connection, TLS), with libcurl's text as the cause.
Result<HttpsResponse> https_request(const HttpsRequest& request, const HttpsCancel* cancel = nullptr);

// Sets up the HTTPS library (and its TLS layer) for the whole process. The library's set-up is
// not thread-safe, so the program calls this at its entry before any thread starts; the first
// request calls it too, for programs that have no such entry. Idempotent.
void https_global_init();

}  // namespace ostrel::base
