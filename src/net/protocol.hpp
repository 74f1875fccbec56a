#pragma once
// The vocabulary of the main protocol that both of its sides and every task of this module
// share: the protocol identifiers, the kind byte that opens each stream, and the code and
// reasons of the closes.

#include <cstdint>
#include <string_view>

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

// Application code and reasons of the closes of the main protocol.
inline constexpr std::uint64_t CLOSE_CODE = 0;
inline constexpr std::string_view HELLO_FAILED = "hello failed";
inline constexpr std::string_view IDLE = "idle";
inline constexpr std::string_view DECLINED = "declined";

}  // namespace ostrel::net
