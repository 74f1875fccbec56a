#pragma once
// The receiving end of the main protocol: one call per stream the peer opens. It reads the kind
// byte, lets only friends past for every kind but the hello, and runs that one exchange. Every
// failure ends the stream without an answer; its text goes nowhere.

#include <chrono>
#include <cstdint>

#include "base/error.hpp"
#include "model/core.hpp"
#include "net/endpoint.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/clock.hpp"

namespace ostrel::net {

// The first byte of every stream.
enum class MessageKind : std::uint8_t {
  Hello = 1,
  Offer = 2,
  OfferWithPreviews = 3,
  OfferCompressed = 4,
  OfferCompressedWithPreviews = 5,
  ReliableOffer = 6,
  Probe = 7,
  Packet = 10,
};

inline constexpr std::string_view UNKNOWN_MESSAGE = "Unknown message.";

// Deadlines of the reads of the dispatcher.
inline constexpr std::chrono::seconds KIND_DEADLINE{12};
inline constexpr std::chrono::seconds HELLO_READ_DEADLINE{12};
inline constexpr std::chrono::seconds PROBE_READ_DEADLINE{12};
// How long a Denied reply may take to reach the stranger before its connection is closed.
inline constexpr std::chrono::seconds DENIED_DELIVERY_DEADLINE{12};

// The kind a byte names, or none for 0, 8, 9 and 11 to 255.
std::optional<MessageKind> message_kind(std::uint8_t byte);

// Runs the exchange of one stream the peer of `connection` opened. `clock` is Core's (handed
// down by the connection service, so that a stream that names no known kind takes no lock).
runtime::Task<Status> handle_message(CorePtr core, p2p::Connection connection, p2p::SendStream& send,
                                     p2p::RecvStream& recv, runtime::Clock& clock);

// The probe answer: 1 when an outgoing job to `peer` with the job id `id` still has its record
// and is not cancelled, else 0. The caller holds the main lock.
std::uint8_t probe_answer(const model::CoreState& state, const model::EndpointId& peer, std::string_view id);

}  // namespace ostrel::net
