/*
 * Decides whether a peer counts as reachable: its connection must be open and its last hello
 * recent, and the lookup for friends also demands the friendship flag before handing over to the
 * general one.
 */
#include "model/peer_link.hpp"

#include "model/core.hpp"

namespace ostrel::model {

bool link_is_live(const PeerLink& link, std::chrono::steady_clock::time_point now) {
  // A link may hold no connection, so the null test has to come before closed().
  if (!link.connection || link.connection->closed()) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - link.last_hello);
  return age <= LINK_FRESHNESS;
}

std::shared_ptr<PeerConnection> live_link(const CoreState& state, const EndpointId& id) {
  auto found = state.links.find(id);
  if (found == state.links.end()) return nullptr;
  if (!link_is_live(found->second, state.clock->now())) return nullptr;
  return found->second.connection;
}

std::shared_ptr<PeerConnection> friend_link(const CoreState& state, const EndpointId& id) {
  auto found = state.links.find(id);
  if (found == state.links.end() || !found->second.friendship) return nullptr;
  return live_link(state, id);
}

}  // namespace ostrel::model
