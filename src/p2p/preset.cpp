#include "p2p/preset.hpp"

#include <cstdio>

#include <asio/this_coro.hpp>

#include "base/settings.hpp"
#include "p2p/record_relay.hpp"

namespace ostrel::p2p {

EndpointConfig default_preset(const crypto::SecretKey& secret, std::vector<std::string> alpns) {
  EndpointConfig config;
  config.secret = secret;
  config.alpns = std::move(alpns);
  // An empty setting means no relay: records stay on the local link. So does an address the
  // relay client refuses, rather than an endpoint that never binds: peers on the local network
  // are still found, and only this setting is wrong.
  if (std::string address = base::record_relay_address(); !address.empty()) {
    RecordRelayOptions relay;
    relay.address = std::move(address);
    if (auto usable = RecordRelay::create(relay); usable) {
      config.finder.relay = std::move(relay);
    } else {
      std::fprintf(stderr, "record relay not used: %s\n", usable.error().describe().c_str());
    }
  }
  return config;
}

runtime::Task<Result<ReachableEndpoint>> EndpointConfig::bind() const {
  auto* time = clock ? clock : &runtime::real_clock();
  auto endpoint = co_await Endpoint::bind(secret, alpns, this->endpoint);
  if (!endpoint) co_return fail(endpoint.error());
  auto executor = co_await asio::this_coro::executor;
  auto found = Finder::start(executor, *endpoint, crypto::key_pair_from_seed(secret), *time, finder);
  if (!found) {
    co_await endpoint->close();
    co_return fail(found.error());
  }
  co_return ReachableEndpoint(std::move(*endpoint), std::move(*found), time);
}

runtime::Task<Result<Connection>> ReachableEndpoint::connect(EndpointId id, std::string alpn) const {
  co_return co_await finder_->connect(id, std::move(alpn), clock_->now() + DEFAULT_CONNECT_TIMEOUT);
}

runtime::Task<Result<Connection>> ReachableEndpoint::connect(EndpointId id, std::string alpn,
                                                             runtime::Clock::time_point deadline) const {
  co_return co_await finder_->connect(id, std::move(alpn), deadline);
}

runtime::Task<void> ReachableEndpoint::close() const {
  finder_->stop();
  co_await endpoint_.close();
}

}  // namespace ostrel::p2p
