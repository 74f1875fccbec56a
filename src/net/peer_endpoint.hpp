#pragma once
// The installation's endpoint as every task of this module holds it: a cheap shared handle
// that dials friends, the address book that the in-process tests dial through instead of the
// finder, and the conversions between the model's and the library's form of an endpoint id.

#include <asio/ip/udp.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "model/core.hpp"
#include "model/endpoint_id.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/preset.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net {

using CorePtr = std::shared_ptr<model::Core>;

// Addresses given by hand, used in place of the finder's lookup. The in-process tests run every
// installation on loopback, where discovery on the local link does not work, so they dial the
// addresses they put here; the program itself gives none and dials by endpoint id alone.
class AddressBook {
 public:
  virtual ~AddressBook() = default;
  virtual std::optional<asio::ip::udp::endpoint> find(const model::EndpointId& peer) const = 0;
};

// An address book filled by hand (the two-installation tests fill it with loopback addresses).
class StaticAddressBook final : public AddressBook {
 public:
  void set(const model::EndpointId& peer, asio::ip::udp::endpoint address);
  std::optional<asio::ip::udp::endpoint> find(const model::EndpointId& peer) const override;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<model::EndpointId, asio::ip::udp::endpoint, model::EndpointIdHash> addresses_;
};

// The bound endpoint as the tasks of this module use it: a cheap shared handle.
struct PeerEndpoint {
  p2p::Endpoint endpoint;
  // When set, dials go to the addresses it gives instead of through the finder.
  std::shared_ptr<const AddressBook> addresses;
  runtime::Executor executor;  // where the module's tasks are spawned
  // The endpoint with its finder, which dials by endpoint id; empty for a handle made by hand.
  p2p::ReachableEndpoint reachable;

  // Dials `peer` with one protocol: through the address book when there is one, else by id.
  runtime::Task<Result<p2p::Connection>> connect(const model::EndpointId& peer, std::string_view alpn) const;
};

// The clock of Core's network waits (read under the main lock).
runtime::Clock& clock_of(model::Core& core);

// Conversions between the model's and the library's form of an endpoint id.
model::EndpointId to_model_id(const p2p::EndpointId& id);
p2p::EndpointId to_p2p_id(const model::EndpointId& id);

}  // namespace ostrel::net
