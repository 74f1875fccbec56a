/*
 * Converts clock readings, connection ids and socket addresses into the forms ngtcp2 and the cores
 * work with, keeping no state between calls.
 */
#include "p2p/detail/quic_common.hpp"

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <span>

#include "base/random.hpp"

namespace ostrel::p2p::detail {

ngtcp2_tstamp quic_now(const runtime::Clock& clock) {
  using std::chrono::nanoseconds;
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<nanoseconds>(clock.now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t length) {
  // Built by length, so zero bytes inside an id stay part of the key.
  return std::string(reinterpret_cast<const char*>(data), length);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

ngtcp2_cid random_cid(std::size_t length) {
  ngtcp2_cid cid{};
  // `length` may be at most NGTCP2_MAX_CIDLEN, the room in cid.data.
  cid.datalen = length;
  base::random_bytes(std::span(cid.data, length));
  return cid;
}

asio::ip::udp::endpoint to_endpoint(const sockaddr* sa) {
  asio::ip::udp::endpoint endpoint;
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    asio::ip::address_v6 v6(bytes, in6->sin6_scope_id);
    asio::ip::address address = v6;
    // An IPv4 peer seen through an IPv6 socket has a mapped address; unwrapped, it equals the same
    // peer's plain IPv4 endpoint.
    if (v6.is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return {address, ntohs(in6->sin6_port)};
  }
  if (sa->sa_family == AF_INET) {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    return {asio::ip::address_v4(ntohl(in4->sin_addr.s_addr)), ntohs(in4->sin_port)};
  }
  // Neither family: the default endpoint, with port 0.
  return endpoint;
}

}  // namespace ostrel::p2p::detail
