#pragma once
// The default configuration of an endpoint: a secret key and the protocols it speaks are all a
// caller gives. Binding it binds the QUIC endpoint, starts publishing its address record (the
// record relay of the settings, and the local link) and offers connect by id alone.
//
//   auto config = p2p::default_preset(identity.secret, {"emberquail/1", "ostrel/folders/1"});
//   auto bound = co_await config.bind();
//   auto connection = co_await bound->connect(friend_id, "emberquail/1");

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "crypto/secure.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/finder.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace ostrel::p2p {

// How long connect(id, alpn) keeps trying when the caller sets no deadline.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{10'000};

class ReachableEndpoint;

struct EndpointConfig {
  crypto::SecretKey secret;
  std::vector<std::string> alpns;
  EndpointOptions endpoint;
  FinderOptions finder;
  runtime::Clock* clock = nullptr;  // none: the real clock

  // Binds on the awaiting task's executor, which must belong to a runtime::Runtime.
  runtime::Task<Result<ReachableEndpoint>> bind() const;
};

// Every default on: a port chosen by the system, the record relay of the settings
// (OSTREL_RECORD_RELAY), discovery on the local link.
EndpointConfig default_preset(const crypto::SecretKey& secret, std::vector<std::string> alpns);

// A bound endpoint that can be found, and can find others, by id. A cheap shared handle.
class ReachableEndpoint {
 public:
  ReachableEndpoint() = default;

  const Endpoint& endpoint() const { return endpoint_; }
  EndpointId id() const { return endpoint_.id(); }
  Finder& finder() const { return *finder_; }

  runtime::Task<std::optional<Incoming>> accept() const { return endpoint_.accept(); }
  // Connects by id, failing after DEFAULT_CONNECT_TIMEOUT.
  runtime::Task<Result<Connection>> connect(EndpointId id, std::string alpn) const;
  runtime::Task<Result<Connection>> connect(EndpointId id, std::string alpn, runtime::Clock::time_point deadline) const;
  // Stops publishing and closes the endpoint. Idempotent.
  runtime::Task<void> close() const;

  explicit operator bool() const { return static_cast<bool>(endpoint_); }

 private:
  friend struct EndpointConfig;
  ReachableEndpoint(Endpoint endpoint, std::shared_ptr<Finder> finder, runtime::Clock* clock)
      : endpoint_(std::move(endpoint)), finder_(std::move(finder)), clock_(clock) {}
  Endpoint endpoint_;
  std::shared_ptr<Finder> finder_;
  runtime::Clock* clock_ = nullptr;
};

}  // namespace ostrel::p2p
