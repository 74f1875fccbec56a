#pragma once
// The application codes a side gives when it ends a stream early: the code of the reset of its
// sending half and of the stop of its reading half. Peers before these codes end every stream
// with 0 and read no code at all, so a code only adds a reason to what 0 already says, that this
// side gave up on the stream; a peer that does not know a code treats it as 0.

#include <cstdint>

#include "p2p/endpoint.hpp"

namespace ostrel::net {

// This side gave up on the stream, for no reason it tells.
inline constexpr std::uint64_t STOP_GAVE_UP = 0;
// The receiver of a transfer could not save what arrived: its disk is full or a write failed.
inline constexpr std::uint64_t STOP_CANT_SAVE = 1;

// Resets the sending half and stops the reading half, both with `code`. The reset goes first:
// the peer learns the code from it, while a stop shows there only as a failed write.
inline void end_stream(p2p::SendStream& send, p2p::RecvStream& recv, std::uint64_t code) {
  send.reset(code);
  recv.stop(code);
}

}  // namespace ostrel::net
