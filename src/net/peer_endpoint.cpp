/*
 * Dials a peer by one of two routes and converts endpoint ids between the model's and the
 * library's types. connect uses the address book when there is one and the finder's endpoint
 * otherwise; a peer missing from the book, or a handle with neither route, gives the same
 * UNREACHABLE error without dialling.
 */
#include "net/peer_endpoint.hpp"

#include <string>

namespace ostrel::net {

namespace {

constexpr std::string_view UNREACHABLE = "This person can't be reached right now.";

}  // namespace

void StaticAddressBook::set(const model::EndpointId& peer, asio::ip::udp::endpoint address) {
  std::lock_guard lock(mutex_);
  addresses_[peer] = address;
}

std::optional<asio::ip::udp::endpoint> StaticAddressBook::find(const model::EndpointId& peer) const {
  std::lock_guard lock(mutex_);
  auto found = addresses_.find(peer);
  if (found == addresses_.end()) return std::nullopt;
  return found->second;
}

runtime::Task<Result<p2p::Connection>> PeerEndpoint::connect(const model::EndpointId& peer,
                                                             std::string_view alpn) const {
  // A book that lacks the peer ends the dial: there is no falling back to the finder.
  if (addresses) {
    const std::optional<asio::ip::udp::endpoint> address = addresses->find(peer);
    if (!address) co_return fail(std::string(UNREACHABLE), ErrorKind::Closed);
    co_return co_await endpoint.connect(to_p2p_id(peer), *address, alpn);
  }
  if (!reachable) co_return fail(std::string(UNREACHABLE), ErrorKind::Closed);
  co_return co_await reachable.connect(to_p2p_id(peer), std::string(alpn));
}

runtime::Clock& clock_of(model::Core& core) {
  // The lock covers only the reading of the pointer. Callers use the clock after it is released,
  // so the clock must outlive them.
  auto state = core.lock();
  return *state->clock;
}

model::EndpointId to_model_id(const p2p::EndpointId& id) { return model::EndpointId{id.bytes()}; }
p2p::EndpointId to_p2p_id(const model::EndpointId& id) { return p2p::EndpointId(id.bytes); }

}  // namespace ostrel::net
