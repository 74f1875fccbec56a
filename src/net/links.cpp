/*
 * Builds peer links and answers questions about them from Core's state. The lookups narrow step by
 * step: `friend_link` tests the friendship flag and passes on to `live_link`, which tests liveness
 * and unwraps the connection.
 */
#include "net/links.hpp"

#include <string>

namespace ostrel::net {

model::PeerLink make_link(const p2p::Connection& connection, runtime::Clock::time_point now, Capabilities caps,
                          bool friendship) {
  model::PeerLink link;
  link.connection = std::make_shared<LinkConnection>(connection);
  link.last_hello = now;
  link.caps = caps;
  link.friendship = friendship;
  return link;
}

std::optional<p2p::Connection> link_connection(const model::PeerLink& link) {
  // A link with no connection, or with another kind of `PeerConnection`, gives none instead of a
  // bad cast.
  const auto* ours = dynamic_cast<const LinkConnection*>(link.connection.get());
  if (ours == nullptr) return std::nullopt;
  return ours->connection();
}

std::optional<p2p::Connection> live_link(const model::CoreState& state, const model::EndpointId& peer) {
  auto found = state.links.find(peer);
  if (found == state.links.end()) return std::nullopt;
  // Liveness is judged at the time of the call, so a link may still be stored and yet yield
  // nothing here.
  if (!model::link_is_live(found->second, state.clock->now())) return std::nullopt;
  return link_connection(found->second);
}

std::optional<p2p::Connection> friend_link(const model::CoreState& state, const model::EndpointId& peer) {
  auto found = state.links.find(peer);
  if (found == state.links.end() || !found->second.friendship) return std::nullopt;
  return net::live_link(state, peer);
}

Result<model::Contact> require_friend(const model::Profile& profile, const model::EndpointId& peer) {
  auto found = profile.contacts.find(peer);
  if (found == profile.contacts.end() || found->second.status != model::ContactStatus::Friend) {
    return fail(std::string(NOT_A_FRIEND));
  }
  // Returned by value, so the caller can keep it after releasing the lock.
  return found->second;
}

}  // namespace ostrel::net
