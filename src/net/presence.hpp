#pragma once
// Presence: the greeting that renews every friend's link, one hello task per peer.
//
// `greet_friends` and `hello_task` take Core's main lock themselves, briefly, never across a
// wait.

#include <chrono>
#include <optional>

#include "model/core.hpp"
#include "net/hello.hpp"
#include "net/peer_endpoint.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/clock.hpp"

namespace ostrel::net {

inline constexpr std::chrono::seconds HELLO_DEADLINE{12};

// Starts one hello task for every friend and outgoing request that has none running. Holds the
// main lock for the walk only; returns at once.
void greet_friends(const CorePtr& core, const PeerEndpoint& endpoint);

// The body of one hello: say_hello under HELLO_DEADLINE on `clock` (Core's), then the clean-up
// of a failure.
runtime::Task<void> hello_task(CorePtr core, PeerEndpoint endpoint, model::EndpointId peer, Hello hello,
                               std::optional<p2p::Connection> live, runtime::Clock& clock);

}  // namespace ostrel::net
