#pragma once
// The answering side of a hello exchange: the reply decided from the contact and the ticket.
// It decides on a copy of the friends list under the main lock, saves the copy with the lock
// released when it changed, and stores the peer's link in the hold of the lock that takes the
// saved copy in; events go out after it. The dialling side is
// hello_dial.hpp.

#include <string_view>

#include "base/error.hpp"
#include "model/core.hpp"
#include "net/hello.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/task.hpp"

namespace ostrel::net {

inline constexpr std::string_view FRIEND_REQUEST_TITLE = "Friend request";

// The reply to `hello` from the peer of `connection`; may store the peer's link. Reads and
// writes nothing on a stream. A refused name or a failed save fails without a reply. `core` must
// outlive the task.
runtime::Task<Result<HelloReply>> answer_hello(model::Core& core, p2p::Connection connection, Hello hello);

}  // namespace ostrel::net
