#pragma once
// The live connection of each peer as the last hello exchange left it. The networking module owns
// the connections and fills the links; the model keeps them, tells from them who is online and
// closes one when a friend is removed.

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
  // True once the connection has a close reason (closed by either side, or lost).
  virtual bool closed() const = 0;
};

// What a hello's capability level allows: image previews with an offer, compressed blocks, and
// the resumable transfers of the newest version.
struct Capabilities {
  bool previews = false;
  bool compression = false;
  bool modern = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct PeerLink {
  std::shared_ptr<PeerConnection> connection;
  std::chrono::steady_clock::time_point last_hello{};  // when the last exchange completed
  Capabilities caps{};      // what the exchange agreed on
  bool friendship = false;  // the exchange was a Welcome between friends
};

// The largest age of `last_hello`, in whole seconds (fractions dropped), of a live link.
inline constexpr std::chrono::seconds LINK_FRESHNESS{31};

// Whether `link` is live at `now`: its connection is open and at most 31 whole seconds have
// passed since its exchange (live at 31.9 s, not at 32.0 s).
bool link_is_live(const PeerLink& link, std::chrono::steady_clock::time_point now);

// The peer's connection when its link is live, friend or not, else none. The caller holds the
// main lock; the time is the state's clock.
std::shared_ptr<PeerConnection> live_link(const CoreState& state, const EndpointId& id);
// The same for a link made between friends only: the one test of whether a friend is online.
std::shared_ptr<PeerConnection> friend_link(const CoreState& state, const EndpointId& id);

}  // namespace ostrel::model
