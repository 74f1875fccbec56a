#pragma once
// Internal: what the endpoint, connection and stream cores share: the clock ngtcp2 sees, and
// connection ids and socket addresses in the forms the cores route by.

#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.hpp"

namespace ostrel::p2p::detail {

constexpr std::size_t CID_LENGTH = 16;  // every connection id this endpoint issues
constexpr std::size_t MAX_PACKET = 1500;

// The one time source ngtcp2 sees, in nanoseconds: the endpoint's clock.
ngtcp2_tstamp quic_now(const runtime::Clock& clock);

// Connection ids as map keys, looked up by view so that routing a datagram allocates nothing.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <class T>
using CidMap = std::unordered_map<std::string, T, CidHash, std::equal_to<>>;

std::string cid_key(const std::uint8_t* data, std::size_t length);
std::string cid_key(const ngtcp2_cid& cid);
ngtcp2_cid random_cid(std::size_t length);
asio::ip::udp::endpoint to_endpoint(const sockaddr* sa);

}  // namespace ostrel::p2p::detail
