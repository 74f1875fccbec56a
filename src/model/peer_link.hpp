#pragma once
// The live connection of each peer as the last hello exchange left it. The networking module owns
// the connections and fills the links; the model only keeps them and closes one when a friend is
// removed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "model/endpoint_id.hpp"

namespace ostrel::model {

struct CoreState;

// A connection to a peer, as far as the model needs it.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Closes with an application error code and a reason ("bye", "idle", ...).
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

struct PeerLink {
  std::shared_ptr<PeerConnection> connection;
  std::chrono::steady_clock::time_point exchanged{};  // the last hello exchange
  bool previews = false;
  bool compression = false;
  bool modern = false;
  bool friendship = false;  // the exchange was a Welcome between friends
};

// The friend's live connection, or none. The caller holds the main lock. Presence is not wired
// yet: no link counts as live, so every friend shows as offline.
std::shared_ptr<PeerConnection> friend_link(const CoreState& state, const EndpointId& id);

}  // namespace ostrel::model
