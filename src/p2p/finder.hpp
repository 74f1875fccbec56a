#pragma once
// Reaching an endpoint by its id alone, and being reachable that way.
//
// A Finder works beside one Endpoint. It keeps this endpoint's address record current (signed
// afresh when the local addresses change, republished to the record relay before the relay's
// copy goes stale, announced on the local link), and it finds other endpoints' records: a short
// cache first, then a query on the local link, then the relay. connect() dials every address of
// the record found at once, IPv6 and IPv4 alike; the first confirmed handshake wins and the
// other attempts are dropped. The endpoint checks the peer's key in every handshake, so a
// record that points somewhere else costs one failed attempt and nothing more.
//
// Every record taken in, from the link or the relay, must carry a valid signature by the key it
// is filed under and a timestamp newer than the newest one seen for that key; anything else is
// ignored.
//
// Threads: every member may be called from any task; the state sits behind one mutex never held
// across a wait. The relay's requests run on the blocking pool, so the Finder's tasks must run
// on a runtime::Runtime. The clock must outlive the Finder.

#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/address_record.hpp"
#include "p2p/discovery.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/record_relay.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace ostrel::p2p {

// Message of a connect that found no address for the id, or whose every attempt failed.
inline constexpr std::string_view PEER_NOT_FOUND = "The endpoint could not be found.";
inline constexpr std::string_view PEER_UNREACHABLE = "The endpoint did not answer at any of its addresses.";

struct FinderOptions {
  // The record relay; none: records are neither published nor looked up there.
  std::optional<RecordRelayOptions> relay;
  // Discovery on the local link; none: off.
  std::optional<DiscoveryOptions> discovery = DiscoveryOptions{};
  // How long a record found is trusted without asking again.
  std::chrono::milliseconds cache_life{30'000};
  // How long a lookup waits for an answer on the local link before it asks the relay.
  std::chrono::milliseconds local_wait{300};
  // How long the addresses of a cached record may take to answer before a lookup starts.
  std::chrono::milliseconds cached_attempt{1'500};
  // How often the local addresses are compared with the published ones.
  std::chrono::milliseconds address_check{5'000};
  // The record is signed afresh and republished this often even when nothing changed (the relay
  // keeps a record for days; this keeps it well inside that).
  std::chrono::milliseconds republish{30 * 60'000};
  // The record is announced on the local link this often.
  std::chrono::milliseconds announce{60'000};
  // Records of other endpoints kept at most (the oldest learned is dropped first).
  std::size_t max_cached = 1'024;
};

class Finder {
 public:
  // Starts publishing `endpoint`'s addresses and listening on the local link, on `executor`.
  // `keys` must be the endpoint's key pair. Fails only when the relay's address is malformed;
  // local discovery whose sockets can't be opened is left out, and standard error says why.
  static Result<std::shared_ptr<Finder>> start(runtime::Executor executor, Endpoint endpoint,
                                               const crypto::KeyPair& keys, runtime::Clock& clock,
                                               FinderOptions options = {});
  ~Finder();
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // Takes in a record heard or fetched: true when it was validly read and newer than any seen for
  // its key (the caller checked its signature: SignedRecord::decode).
  bool learn(const SignedRecord& record);
  // The record of `id` in the cache, fresh or not.
  std::optional<AddressRecord> cached(const EndpointId& id) const;
  // Signs the current addresses and publishes them at once (the relay, the link).
  runtime::Task<Status> publish_now();

  // Connects to `id` with `alpn`, looking its addresses up as needed; fails by `deadline`
  // (kind Timeout when it passed, PEER_NOT_FOUND or PEER_UNREACHABLE otherwise).
  runtime::Task<Result<Connection>> connect(EndpointId id, std::string alpn, runtime::Clock::time_point deadline);

  // Stops the background work and the local discovery. Idempotent.
  void stop();

  struct State;
  explicit Finder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::p2p
