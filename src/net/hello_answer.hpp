#pragma once
// The answering side of a hello exchange: the reply decided from the contact and the ticket.
// It changes the friends list on a copy under the main lock, saves it, and stores the peer's
// link in the same hold of the lock; events go out after it. The dialling side is
// hello_dial.hpp.

#include <string_view>

#include "base/error.hpp"
#include "model/core.hpp"
#include "net/hello.hpp"
#include "p2p/endpoint.hpp"

namespace ostrel::net {

inline constexpr std::string_view FRIEND_REQUEST_TITLE = "Friend request";

// The reply to `hello` from the peer of `connection`; may store the peer's link. Reads and
// writes nothing on a stream. A refused name or a failed save fails without a reply.
Result<HelloReply> answer_hello(model::Core& core, const p2p::Connection& connection, const Hello& hello);

}  // namespace ostrel::net
