#pragma once
// The dialling side of a hello exchange: it writes kind 1 and a Hello, reads the HelloReply and
// updates the contact and the link. It decides on a copy of the friends list under the main
// lock, saves the copy with the lock released when it changed, and stores the peer's link in the
// hold of the lock that takes the saved copy in; events go out after it.
// The answering side is hello_answer.hpp.

#include <optional>

#include "base/error.hpp"
#include "model/core.hpp"
#include "net/hello.hpp"
#include "net/peer_endpoint.hpp"
#include "p2p/endpoint.hpp"

namespace ostrel::net {

inline constexpr std::string_view INVITE_DECLINED = "Invite expired or declined. Ask for a new one.";

// Runs one exchange with `peer`. Uses `live` when given; otherwise dials, puts the new
// connection into `used` and starts its connection service. Called by hello_task only.
runtime::Task<Status> say_hello(CorePtr core, PeerEndpoint endpoint, model::EndpointId peer, Hello hello,
                                std::optional<p2p::Connection> live, std::optional<p2p::Connection>& used);

}  // namespace ostrel::net
