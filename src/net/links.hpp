#pragma once
// Peer links: the connection each peer's last hello exchange left, and who is online. The
// greeting that renews the links is presence.hpp.
//
// `live_link`, `friend_link` and `require_friend` expect the caller to hold Core's main lock.

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "model/core.hpp"
#include "model/peer_link.hpp"
#include "net/hello.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/clock.hpp"

namespace ostrel::net {

inline constexpr std::string_view NOT_A_FRIEND = "This person isn't in your friends list.";

// The model's view of a connection of this module.
class LinkConnection final : public model::PeerConnection {
 public:
  explicit LinkConnection(p2p::Connection connection) : connection_(std::move(connection)) {}
  void close(std::uint64_t code, std::string_view reason) override { connection_.close(code, reason); }
  bool closed() const override { return connection_.close_reason().has_value(); }
  const p2p::Connection& connection() const { return connection_; }

 private:
  p2p::Connection connection_;
};

// A link over `connection` made at `now` with the capabilities of `level` (0 for none).
model::PeerLink make_link(const p2p::Connection& connection, runtime::Clock::time_point now, Capabilities caps,
                          bool friendship);

// A handle of the peer's connection while its link is live (friend or not), else none.
std::optional<p2p::Connection> live_link(const model::CoreState& state, const model::EndpointId& peer);
// The same, only for a link made between friends: whether a friend is online.
std::optional<p2p::Connection> friend_link(const model::CoreState& state, const model::EndpointId& peer);
// The connection a stored link holds, whatever its state.
std::optional<p2p::Connection> link_connection(const model::PeerLink& link);

// The peer's contact if it is a friend (online or not), else NOT_A_FRIEND.
Result<model::Contact> require_friend(const model::Profile& profile, const model::EndpointId& peer);

}  // namespace ostrel::net
