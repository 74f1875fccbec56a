#pragma once
// The receiving end of the main protocol: one call per stream the peer opens. It reads the kind
// byte, looks it up in the message table, lets only friends past for every kind but the hello,
// and runs that one exchange. Every failure ends the stream without an answer; its text goes
// nowhere.

#include <chrono>
#include <cstdint>

#include "base/error.hpp"
#include "model/core.hpp"
#include "net/message_table.hpp"
#include "net/peer_endpoint.hpp"
#include "net/protocol.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/clock.hpp"

namespace ostrel::net {

inline constexpr std::string_view UNKNOWN_MESSAGE = "Unknown message.";

// Deadlines of the reads of the dispatcher.
inline constexpr std::chrono::seconds KIND_DEADLINE{12};
inline constexpr std::chrono::seconds HELLO_READ_DEADLINE{12};
inline constexpr std::chrono::seconds PROBE_READ_DEADLINE{12};
// The whole reliable offer: file list, metadata and previews.
inline constexpr std::chrono::seconds RELIABLE_OFFER_DEADLINE{90};
// How long a reliable receive that failed waits for its connection to close before the failure
// counts as the job's own rather than an interruption.
inline constexpr std::chrono::milliseconds INTERRUPT_GRACE{600};

inline constexpr std::string_view DUPLICATE_TRANSFER_ID = "Duplicate transfer ID.";
inline constexpr std::string_view MISSING_APPROVAL = "Missing approval.";
inline constexpr std::string_view OFFER_CHANGED = "This offer changed after you accepted it.";
// How long a Denied reply may take to reach the stranger before its connection is closed.
inline constexpr std::chrono::seconds DENIED_DELIVERY_DEADLINE{12};

// The table handle_message serves from, with this module's kinds (1 to 7) in it.
MessageTable& message_table();

// Runs the exchange of one stream the peer of `connection` opened. `clock` is Core's (handed
// down by the connection service, so that a stream that names no known kind takes no lock).
runtime::Task<Status> handle_message(CorePtr core, p2p::Connection connection, p2p::SendStream& send,
                                     p2p::RecvStream& recv, runtime::Clock& clock);

// The probe answer: StillHeld when an outgoing job to `peer` with the job id `id` still has its
// record and is not cancelled, else NotHeld. The caller holds the main lock.
ProbeAnswer probe_answer(const model::CoreState& state, const model::EndpointId& peer, std::string_view id);

// The answer to a reliable offer repeated for an incoming job that is not resumed, by the job's
// phase: Saved when done, Declined, Ended when failed or cancelled, else StillActive.
ReceiverCode repeated_offer_answer(model::Phase phase);

}  // namespace ostrel::net
