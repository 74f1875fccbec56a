/*
 * Turns an endpoint's local socket addresses into a signed record and reads such a record back.
 * Signing filters and orders the addresses, writes each as text and adds it while the packet still
 * builds; reading parses each text again. Both directions unwrap IPv4-mapped addresses, so one
 * address has one form on either side. No state is kept between calls.
 */
#include "p2p/address_record.hpp"

#include <algorithm>
#include <charconv>

namespace ostrel::p2p {

namespace {

asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

std::string address_text(const asio::ip::udp::endpoint& address) {
  const auto ip = plain(address.address());
  const auto port = std::to_string(address.port());
  if (ip.is_v4()) return ip.to_string() + ":" + port;
  auto v6 = ip.to_v6();
  // A scope would be printed as a "%" suffix, which parse_address refuses.
  v6.scope_id(0);
  return "[" + v6.to_string() + "]:" + port;
}

Result<asio::ip::udp::endpoint> parse_address(std::string_view text) {
  const auto bad = [&] { return fail("The address is not valid.", ErrorKind::Invalid); };
  // The last colon, as IPv6 has its own: "[::1]:5678" splits into "[::1]" and "5678".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return bad();
  auto host = text.substr(0, colon);
  const auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit without an error, so the end check is what refuses
  // "80x". A leading zero is refused too, leaving one spelling for each port.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535 ||
      port_text[0] == '0') {
    return bad();
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.find('%') != std::string_view::npos) return bad();
  asio::error_code error;
  const auto ip = asio::ip::make_address(std::string(host), error);
  if (error || ip.is_v6() != bracketed) return bad();
  return asio::ip::udp::endpoint(plain(ip), static_cast<std::uint16_t>(port));
}

std::vector<asio::ip::udp::endpoint> publishable_addresses(std::span<const asio::ip::udp::endpoint> local) {
  std::vector<asio::ip::udp::endpoint> v6, v4, loopback;
  for (const auto& entry : local) {
    const auto ip = plain(entry.address());
    if (ip.is_unspecified() || ip.is_multicast() || entry.port() == 0) continue;
    if (ip.is_loopback()) {
      if (std::ranges::find(loopback, entry) == loopback.end()) loopback.emplace_back(ip, entry.port());
      continue;
    }
    if (ip.is_v6() && ip.to_v6().is_link_local()) continue;
    asio::ip::udp::endpoint cleaned(ip, entry.port());
    if (ip.is_v6()) {
      auto v6_ip = ip.to_v6();
      // Cleared before the duplicate check, so the same address seen with two scopes is listed
      // once.
      v6_ip.scope_id(0);
      cleaned.address(v6_ip);
    }
    auto& list = ip.is_v6() ? v6 : v4;
    if (std::ranges::find(list, cleaned) == list.end()) list.push_back(cleaned);
  }
  v6.insert(v6.end(), v4.begin(), v4.end());
  if (v6.empty()) v6 = std::move(loopback);
  // Cutting from the end drops IPv4 first: 20 IPv6 and 10 IPv4 addresses leave room for 4 IPv4.
  if (v6.size() > MAX_RECORD_ADDRESSES) v6.resize(MAX_RECORD_ADDRESSES);
  return v6;
}

Result<SignedRecord> sign_address_record(const crypto::KeyPair& signer, std::span<const asio::ip::udp::endpoint> direct,
                                         std::uint64_t timestamp) {
  // The packet holds about 14 long IPv6 addresses: with more, the record keeps those that fit, in
  // order, rather than none at all (which would leave the endpoint unfindable).
  RecordAttributes attributes;
  for (const auto& address : publishable_addresses(direct)) {
    attributes.add(std::string(ADDRESS_KEY), address_text(address));
    // A trial build measures the fit. The loop goes on after a removal, since a shorter IPv4
    // address may still fit where a long IPv6 one did not.
    if (!build_record_packet(signer.public_key, attributes)) attributes.entries.pop_back();
  }
  return sign_record(signer, attributes, timestamp);
}

Result<AddressRecord> read_address_record(const SignedRecord& record) {
  auto attributes = record.attributes();
  if (!attributes) return fail(attributes.error());
  AddressRecord out;
  out.id = EndpointId(record.key);
  out.timestamp = record.timestamp;
  for (const auto value : attributes->all(ADDRESS_KEY)) {
    auto address = parse_address(value);
    // Compared after parsing, so a mapped and a plain spelling of one address count as duplicates.
    if (address && std::ranges::find(out.direct, *address) == out.direct.end()) out.direct.push_back(*address);
  }
  for (const auto value : attributes->all(RELAY_KEY)) out.relays.emplace_back(value);
  return out;
}

}  // namespace ostrel::p2p
