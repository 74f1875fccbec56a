#pragma once
// The connection service: one loop per connection of the main protocol, whichever side dialled
// it. It serves at most 20 of the streams the peer opens at a time, closes the connection as
// idle after a 36 s wait without a stream when it is not the peer's live link, and removes the
// peer's link when the connection that link holds ends.

#include <chrono>
#include <cstddef>

#include "model/core.hpp"
#include "net/peer_endpoint.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"

namespace ostrel::net {

inline constexpr std::size_t STREAM_LIMIT = 20;
inline constexpr std::chrono::seconds IDLE_WAIT{36};

// Runs until the connection ends.
runtime::Task<void> serve_connection(CorePtr core, p2p::Connection connection);

// One accepted stream: the dispatcher to its end, its failure dropped, then the permit returned.
runtime::Task<void> serve_stream(runtime::Permit permit, CorePtr core, p2p::Connection connection,
                                 p2p::SendStream send, p2p::RecvStream recv, runtime::Clock& clock);

// Starts serve_connection for a connection this side dialled, as a task of its own.
void start_connection_service(const CorePtr& core, const p2p::Connection& connection,
                              const runtime::Executor& executor);

}  // namespace ostrel::net
