#pragma once
// The record relay client: publishes signed records (HTTP PUT) and fetches them (HTTP GET) at
// the relay's address followed by "/" and the record's key in z-base-32 (52 characters). Any
// 2xx status is success.
//
// A RecordRelay is an immutable value: copies share nothing mutable, any number of requests may
// run at once over one, from any task. The object must outlive the requests awaited on it. The
// requests run on the runtime's blocking pool; a request whose task is cancelled (a caller's
// deadline, runtime::timeout) stops its HTTPS exchange within about 50 ms.

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/signed_record.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::p2p {

// The largest GET answer read: the largest record with a little slack. A longer answer fails.
inline constexpr std::size_t MAX_RELAY_ANSWER = MAX_SIGNED_RECORD + 32;

struct RecordRelayOptions {
  // "https://host[:port][/path]"; "http://" only for a loopback host (127.0.0.0/8, [::1],
  // "localhost"). A trailing "/" is dropped.
  std::string address;
  // When not empty, the PEM certificate authorities to trust instead of the system's (tests).
  std::string ca_file;
  // A cap on one exchange, whatever deadline the caller sets.
  std::chrono::milliseconds request_timeout{15'000};
};

class RecordRelay {
 public:
  // Checks the address; no network is used. Fails (Invalid) on a malformed address.
  static Result<RecordRelay> create(RecordRelayOptions options);

  const std::string& address() const { return options_.address; }
  // The address followed by "/" and the key in z-base-32.
  std::string record_url(const crypto::PublicKey& key) const;

  // PUTs the record's relay form under its key.
  runtime::Task<Status> publish(const SignedRecord& record) const;
  // GETs the record of `key`; fails unless the answer is 2xx and a record validly signed by
  // `key` (at most MAX_RELAY_ANSWER bytes).
  runtime::Task<Result<SignedRecord>> resolve(const crypto::PublicKey& key) const;

 private:
  explicit RecordRelay(RecordRelayOptions options) : options_(std::move(options)) {}
  RecordRelayOptions options_;
};

}  // namespace ostrel::p2p
