// libFuzzer target: what anyone on the local network or at the record relay can hand over as a
// signed record. The input is read as a discovery datagram, as a record's relay form, as the
// DNS packet of a record, and as one address in text. Since no input carries a valid signature
// by chance, it is also signed here as a record's timestamp and packet, so that what lies behind
// the signature check is reached the way a real record reaches it. What reads must be written
// again and read back the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <asio/ip/address_v6.hpp>
#include <asio/ip/udp.hpp>

#include "base/bytes.hpp"
#include "fixtures.hpp"
#include "p2p/address_record.hpp"
#include "p2p/discovery.hpp"
#include "p2p/signed_record.hpp"

namespace p2p = ostrel::p2p;
using ostrel::ByteView;

namespace {

const ostrel::crypto::KeyPair& keys() {
  static const auto pair = ostrel::fuzzing::fixed_key_pair();
  return pair;
}

// The attributes of a packet, built again from what was read, read back the same; a packet that
// no longer fits (the reader takes several strings in one record, the writer one record each) is
// refused by the writer, never misread.
void check_packet(ByteView packet, const ostrel::crypto::PublicKey& key) {
  auto attributes = p2p::read_record_packet(packet, key);
  if (!attributes) return;
  auto built = p2p::build_record_packet(key, *attributes);
  if (!built) {
    if (built.error().kind != ostrel::ErrorKind::Invalid) std::abort();
    return;
  }
  auto again = p2p::read_record_packet(*built, key);
  if (!again || again->entries != attributes->entries) std::abort();
}

// A signed record's addresses: each one written as text reads back the same, and a record signed
// from them gives the addresses worth publishing among them, in that order.
void check_addresses(const p2p::SignedRecord& record) {
  auto read = p2p::read_address_record(record);
  if (!read) return;
  if (read->id != p2p::EndpointId(record.key) || read->timestamp != record.timestamp) std::abort();
  for (const auto& address : read->direct) {
    auto again = p2p::parse_address(p2p::address_text(address));
    if (!again || *again != address) std::abort();
  }
  if (record.key != keys().public_key) return;
  auto signed_again = p2p::sign_address_record(keys(), read->direct, record.timestamp);
  if (!signed_again) std::abort();
  auto reread = p2p::read_address_record(*signed_again);
  if (!reread || reread->direct != p2p::publishable_addresses(read->direct)) std::abort();
}

// The input as this endpoint's own addresses (16 bytes of IPv6, IPv4 mapped, and a port each):
// the record signed from them must be made, and read back as the addresses worth publishing
// among them, as many as its packet holds, in their order.
void check_own_addresses(ByteView bytes) {
  std::vector<asio::ip::udp::endpoint> local;
  for (; bytes.size() >= 18; bytes = bytes.subspan(18)) {
    asio::ip::address_v6::bytes_type ip{};
    std::copy_n(bytes.begin(), ip.size(), ip.begin());
    local.emplace_back(asio::ip::make_address_v6(ip), static_cast<std::uint16_t>(bytes[16] << 8 | bytes[17]));
  }
  auto record = p2p::sign_address_record(keys(), local, 1);
  if (!record) std::abort();
  auto read = p2p::read_address_record(*record);
  const auto publishable = p2p::publishable_addresses(local);
  if (!read || read->direct.size() > publishable.size()) std::abort();
  auto next = publishable.begin();
  for (const auto& address : read->direct) {
    next = std::find(next, publishable.end(), address);
    if (next == publishable.end()) std::abort();
    ++next;
  }
  if (read->direct.size() < publishable.size() && record->packet.size() + 64 < p2p::MAX_RECORD_PACKET) std::abort();
}

// A discovery datagram: what decodes is exactly what its writer gives for it.
void check_datagram(ByteView datagram) {
  auto message = p2p::decode_discovery(datagram);
  if (!message) return;
  const ostrel::Bytes again =
      message->query ? p2p::encode_query(message->id) : p2p::encode_announcement(*message->record);
  if (!std::ranges::equal(again, datagram)) std::abort();
  if (message->record) {
    if (p2p::EndpointId(message->record->key) != message->id) std::abort();
    check_addresses(*message->record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  check_datagram(bytes);
  check_packet(bytes, keys().public_key);
  check_own_addresses(bytes);

  if (auto record = p2p::SignedRecord::decode(keys().public_key, bytes)) {
    if (!std::ranges::equal(record->encode(), bytes)) std::abort();
  }

  // The input as the timestamp and packet of a record signed by the fixed key.
  if (size >= 8 && size - 8 <= p2p::MAX_RECORD_PACKET) {
    p2p::SignedRecord record;
    record.key = keys().public_key;
    record.timestamp = ostrel::from_big_endian(bytes.first(8));
    record.packet.assign(bytes.begin() + 8, bytes.end());
    record.signature = ostrel::crypto::sign(keys().secret, p2p::record_signable(record.timestamp, record.packet));
    auto decoded = p2p::SignedRecord::decode(record.key, record.encode());
    if (!decoded || decoded->packet != record.packet || decoded->timestamp != record.timestamp) std::abort();
    check_datagram(p2p::encode_announcement(record));
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto address = p2p::parse_address(text)) {
    auto again = p2p::parse_address(p2p::address_text(*address));
    if (!again || *again != *address) std::abort();
  }
  return 0;
}
