#pragma once
// The vocabulary of the main protocol that both of its sides and every task of this module
// share: the protocol identifiers, the kind byte that opens each stream, and the code and
// reasons of the closes.

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ostrel::net {

// The protocol identifiers, in the order the endpoint offers them.
inline constexpr std::string_view MAIN_ALPN = "emberquail/1";
inline constexpr std::string_view FOLDERS_ALPN = "ostrel/folders/1";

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

// What the receiver of an offer writes on its stream, one byte each: the answer, then while it
// saves the keep-alive and the end. A repeated reliable offer is answered with the state of the
// transfer it repeats.
enum class ReceiverCode : std::uint8_t {
  Declined = 0,
  Accepted = 1,     // on a stream of kind 6 followed by the resume offset
  Saved = 2,        // everything is saved; to a repeated offer, that transfer is done
  StillSaving = 3,  // the keep-alive of a direct offer's receiver
  Ended = 4,        // to a repeated offer: that transfer failed or was cancelled
  StillActive = 5,  // to a repeated offer: that transfer is still going
};

// What the sender of a reliable offer writes after the offer, one byte each.
enum class SenderCode : std::uint8_t {
  OfferUpdate = 1,  // a Meta frame follows
  GoAhead = 2,      // the data follows
};

// The answer to a probe of a transfer id.
enum class ProbeAnswer : std::uint8_t {
  NotHeld = 0,    // the sender has no record of it, or cancelled it
  StillHeld = 1,
};

// Whether a byte read off a stream is `code`.
template <class Code>
  requires std::is_same_v<std::underlying_type_t<Code>, std::uint8_t>
constexpr bool is_code(std::uint8_t byte, Code code) {
  return byte == std::to_underlying(code);
}

// Application code and reasons of the closes of the main protocol.
inline constexpr std::uint64_t CLOSE_CODE = 0;
inline constexpr std::string_view HELLO_FAILED = "hello failed";
inline constexpr std::string_view IDLE = "idle";
inline constexpr std::string_view DECLINED = "declined";

}  // namespace ostrel::net
