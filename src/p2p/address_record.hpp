#pragma once
// Address records: where an endpoint can be reached, signed with the endpoint's own key.
//
// An address record is a signed record (p2p/signed_record.hpp) whose attributes are the
// endpoint's direct addresses, one "addr=<address>" string each, "1.2.3.4:5678" or
// "[2001:db8::1]:5678". A later form may add "relay=<url>" strings for a relay that forwards to
// an endpoint behind NAT; readers keep those values (`relays`) and skip every attribute they do
// not know, so an older reader still takes the direct addresses of a newer record.
//
// The record says only where to knock: the key proved in the handshake decides who answered.

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/endpoint_id.hpp"
#include "p2p/signed_record.hpp"

namespace ostrel::p2p {

inline constexpr std::string_view ADDRESS_KEY = "addr";
inline constexpr std::string_view RELAY_KEY = "relay";

struct AddressRecord {
  EndpointId id;
  std::uint64_t timestamp = 0;  // microseconds since 1970, from the signed record
  std::vector<asio::ip::udp::endpoint> direct;
  std::vector<std::string> relays;  // kept for a later form; nothing dials them yet
};

// The text form of one address ("1.2.3.4:5678", "[::1]:5678"), and its reader. IPv4-mapped IPv6
// addresses are written as IPv4. The reader refuses a scope ("%eth0"), a port of 0, and anything
// but the exact form.
std::string address_text(const asio::ip::udp::endpoint& address);
Result<asio::ip::udp::endpoint> parse_address(std::string_view text);

// The addresses worth publishing out of an endpoint's local addresses: not unspecified, not
// multicast, not IPv6 link-local (its scope means nothing to another computer), loopback only when
// nothing else is left (a computer with no network); duplicates once. IPv6 first, then IPv4, each in the given order; at most MAX_RECORD_ADDRESSES.
inline constexpr std::size_t MAX_RECORD_ADDRESSES = 24;
std::vector<asio::ip::udp::endpoint> publishable_addresses(std::span<const asio::ip::udp::endpoint> local);

// Signs the record of `direct` addresses (publishable_addresses applied) at `timestamp`. Those
// that no longer fit in the packet (many long IPv6 addresses) are left out.
Result<SignedRecord> sign_address_record(const crypto::KeyPair& signer, std::span<const asio::ip::udp::endpoint> direct,
                                         std::uint64_t timestamp);

// The addresses of a signed record (whose signature SignedRecord::decode checked). Addresses that
// do not parse are skipped; a packet that does not parse fails (Invalid).
Result<AddressRecord> read_address_record(const SignedRecord& record);

}  // namespace ostrel::p2p
