#pragma once
// The two sides of a hello exchange. The dialling side writes kind 1 and a Hello, reads the
// HelloReply and updates the contact and the link; the answering side decides the reply from
// the contact and the ticket. Both change the friends list on a copy under the main lock, save
// it, and store the peer's link in the same hold of the lock; events go out after it.

#include <optional>

#include "base/error.hpp"
#include "model/core.hpp"
#include "net/endpoint.hpp"
#include "net/hello.hpp"
#include "p2p/endpoint.hpp"

namespace ostrel::net {

inline constexpr std::string_view FRIEND_REQUEST_TITLE = "Friend request";
inline constexpr std::string_view INVITE_DECLINED = "Invite expired or declined. Ask for a new one.";
// Application code and reasons of the closes of the main protocol.
inline constexpr std::uint64_t CLOSE_CODE = 0;
inline constexpr std::string_view HELLO_FAILED = "hello failed";
inline constexpr std::string_view IDLE = "idle";
inline constexpr std::string_view DECLINED = "declined";

// Runs one exchange with `peer`. Uses `live` when given; otherwise dials, puts the new
// connection into `used` and starts its connection service. Called by hello_task only.
runtime::Task<Status> say_hello(CorePtr core, PeerEndpoint endpoint, model::EndpointId peer, Hello hello,
                                std::optional<p2p::Connection> live, std::optional<p2p::Connection>& used);

// The reply to `hello` from the peer of `connection`; may store the peer's link. Reads and
// writes nothing on a stream. A refused name or a failed save fails without a reply.
Result<HelloReply> answer_hello(model::Core& core, const p2p::Connection& connection, const Hello& hello);

}  // namespace ostrel::net
