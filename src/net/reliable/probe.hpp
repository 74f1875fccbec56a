#pragma once
// Probes of interrupted incoming transfers. A reliable incoming transfer whose connection broke
// waits, paused, for its sender to offer it again; if the sender has dropped the transfer that
// offer never comes. On every greeting tick the receiver asks each such sender that is online
// (on a stream of kind 7) whether it still holds the transfer, and cancels its job on a no.
//
// Wire: code 7, the transfer id as a JSON string frame (at most 64 bytes), the end of the send
// half; the sender answers one code, 1 (still held) or 0 (not held).
//
// Failures are silent: a probe that fails, times out or hears anything but 0 changes nothing,
// and the next tick asks again.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "net/peer_endpoint.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net {

// How long one probe may take, counted from the start of its task.
inline constexpr std::chrono::seconds PROBE_DEADLINE{8};

// The sender's answer code to a probe for `transfer_id`, or the failure of opening, writing or
// reading. No deadline of its own.
runtime::Task<Result<std::uint8_t>> send_transfer_probe(const p2p::Connection& connection, std::string transfer_id);

// One probe: send_transfer_probe within PROBE_DEADLINE (on Core's clock); on answer 0, unless
// Core is closing, the first paused job with `job_id` is cancelled and finished as cancelled.
runtime::Task<void> probe_transfer(p2p::Connection connection, std::string transfer_id, std::string job_id,
                                   CorePtr core);

// Starts a probe on `executor` for every paused incoming job with a saved record whose sender
// has a modern link and is online. Holds the main lock for the walk only; returns at once.
void probe_outgoing(const CorePtr& core, const runtime::Executor& executor);

}  // namespace ostrel::net
