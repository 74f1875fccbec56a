#pragma once
// The table the dispatcher serves streams from: for each kind byte, who may open a stream of
// that kind and the handler that runs its exchange. This module's kinds are in the table from
// the start (dispatch.hpp); a module above this one adds its own kind, as conversations add
// theirs, before the endpoint task starts.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "model/endpoint_id.hpp"
#include "net/peer_endpoint.hpp"
#include "net/protocol.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net {

// One stream the peer opened, past its kind byte. Everything in it outlives the handler's task.
struct IncomingStream {
  CorePtr core;
  p2p::Connection connection;
  model::EndpointId peer;
  std::uint8_t kind;  // the byte as read
  p2p::SendStream& send;
  p2p::RecvStream& recv;
  runtime::Clock& clock;  // Core's
};

// Who may open a stream of a kind: anyone (the hello, which makes friends) or friends only.
enum class Openers { Anyone, Friends };

// Runs the exchange of one stream; a failure ends the stream unanswered.
using MessageHandler = std::function<runtime::Task<Status>(IncomingStream& stream)>;

struct MessageRoute {
  Openers openers = Openers::Friends;
  MessageHandler handler;
};

// Safe to use from any thread.
class MessageTable {
 public:
  // Adds the route of `kind`; refused when the kind has one already.
  Status add(MessageKind kind, MessageRoute route);
  // The route of a kind byte; none for a byte that no kind or no route has.
  std::optional<MessageRoute> find(std::uint8_t byte) const;

 private:
  mutable std::mutex mutex_;
  std::array<std::optional<MessageRoute>, 256> routes_;
};

}  // namespace ostrel::net
