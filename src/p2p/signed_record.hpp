#pragma once
// Signed records: small, self-certifying records published under an Ed25519 public key and kept
// by a record relay (emoji invites, endpoint address records).
//
// A record is a DNS packet of TXT records under one owner name, "_ostrel.<z-base-32 key>", each
// TXT record holding one "key=value" string (an attribute); a timestamp (microseconds since
// 1970) orders the versions of one key's record. The relay's form of a record, which is also what
// travels in a PUT and a GET, is:
//
//   64-byte Ed25519 signature | timestamp, u64 big-endian | DNS packet (at most 1,000 bytes)
//
// and the signature covers the bytes "3:seqi" <timestamp in decimal> "e1:v" <packet length in
// decimal> ":" <packet>. Nothing here touches the network; everything is pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/ed25519.hpp"

namespace ostrel::p2p {

inline constexpr std::size_t MAX_RECORD_PACKET = 1'000;  // bytes of DNS packet a relay keeps
inline constexpr std::size_t SIGNED_RECORD_HEADER = crypto::ED25519_SIGNATURE_SIZE + 8;
inline constexpr std::size_t MAX_SIGNED_RECORD = SIGNED_RECORD_HEADER + MAX_RECORD_PACKET;
inline constexpr std::uint32_t RECORD_TTL = 30;  // seconds, on every TXT record
inline constexpr std::size_t MAX_TXT_STRING = 255;
// The first label of the owner name, before the key.
inline constexpr std::string_view RECORD_LABEL = "_ostrel";
// The attribute that carries a record's opaque user data, and its longest value (the TXT string
// "user-data=" plus the value fills the 255 bytes of one string).
inline constexpr std::string_view USER_DATA_KEY = "user-data";
inline constexpr std::size_t MAX_USER_DATA = MAX_TXT_STRING - USER_DATA_KEY.size() - 1;

// The attributes of a record, in packet order. A key may repeat (several addresses).
struct RecordAttributes {
  std::vector<std::pair<std::string, std::string>> entries;

  void add(std::string key, std::string value) { entries.emplace_back(std::move(key), std::move(value)); }
  // The value of the first attribute named `key`.
  std::optional<std::string_view> first(std::string_view key) const;
  std::vector<std::string_view> all(std::string_view key) const;
};

// "_ostrel.<52 characters of z-base-32>", without the final dot.
std::string record_owner_name(const crypto::PublicKey& key);

// The DNS packet: a response header (id 0, authoritative) and one TXT answer per attribute, all
// under the key's owner name with `ttl`. Fails (Invalid) when an attribute key is empty or holds
// "=", a "key=value" string exceeds 255 bytes, or the packet exceeds MAX_RECORD_PACKET.
Result<Bytes> build_record_packet(const crypto::PublicKey& key, const RecordAttributes& attributes,
                                  std::uint32_t ttl = RECORD_TTL);

// The attributes of the TXT strings under the key's owner name. Other names, other record types
// and strings without "=" are skipped. A packet that is not a well-formed DNS message (truncated,
// a name pointer loop, trailing bytes) fails with kind Invalid.
Result<RecordAttributes> read_record_packet(ByteView packet, const crypto::PublicKey& key);

// The bytes the signature covers.
Bytes record_signable(std::uint64_t timestamp, ByteView packet);

struct SignedRecord {
  crypto::PublicKey key{};
  crypto::Signature signature{};
  std::uint64_t timestamp = 0;  // microseconds since 1970
  Bytes packet;

  // The relay form: signature, timestamp, packet.
  Bytes encode() const;
  // The relay form of `key`'s record: checks the length (72 to 1,072 bytes) and the signature.
  // Failures are kind Invalid.
  static Result<SignedRecord> decode(const crypto::PublicKey& key, ByteView body);

  // The attributes of the packet.
  Result<RecordAttributes> attributes() const { return read_record_packet(packet, key); }
};

// Builds the packet of `attributes` under `signer`'s public key and signs it at `timestamp`.
Result<SignedRecord> sign_record(const crypto::KeyPair& signer, const RecordAttributes& attributes,
                                 std::uint64_t timestamp, std::uint32_t ttl = RECORD_TTL);

// Microseconds since 1970 from the process clock (base::wall_now), for a new record's timestamp.
std::uint64_t record_timestamp_now();

}  // namespace ostrel::p2p
