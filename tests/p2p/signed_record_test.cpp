/*
 * Tests the signed record from both directions: building and signing one, then decoding it and
 * reading its attributes back. The helpers at the top supply repeatable keys, a single-attribute
 * input and a way to sign arbitrary packet bytes, so later tests can isolate one rule at a time.
 * Decoding is checked in two layers, first length and signature over the whole body, then the DNS
 * packet inside. The last test exchanges files with a Python script, so that the format is not
 * judged by this code alone.
 */
#include "p2p/signed_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/codecs.hpp"
#include "p2p/relay_fixture.hpp"
#include "support/sandbox.hpp"

namespace ostrel::p2p {
namespace {

// The seed is one byte repeated 32 times, so a test gets the same keys on each run, and different
// bytes stand for different owners.
crypto::KeyPair seeded(std::uint8_t byte) { return *crypto::key_pair_from_seed(Bytes(32, byte)); }

RecordAttributes user_data(std::string value) {
  RecordAttributes attributes;
  attributes.add(std::string(USER_DATA_KEY), std::move(value));
  return attributes;
}

// A record over raw packet bytes, signed as the relay form requires.
SignedRecord raw_record(const crypto::KeyPair& keys, Bytes packet, std::uint64_t timestamp = 1) {
  // Skips build_record_packet, so the packet need not be a DNS message. The signature is taken
  // over record.packet because the parameter has already been moved from.
  SignedRecord record;
  record.key = keys.public_key;
  record.timestamp = timestamp;
  record.packet = std::move(packet);
  record.signature = crypto::sign(keys.secret, record_signable(timestamp, record.packet));
  return record;
}

TEST(SignedRecordTest, signableBytesAreTheSequenceAndValueForm) {
  // Each string carries its length first and the number sits between "i" and "e", so "abc" becomes
  // "3:abc".
  EXPECT_EQ(as_text(record_signable(1700000000123456, as_bytes("abc"))), "3:seqi1700000000123456e1:v3:abc");
  // Zero is still written as a digit, and an empty packet keeps its length prefix "0:".
  EXPECT_EQ(as_text(record_signable(0, {})), "3:seqi0e1:v0:");
}

TEST(SignedRecordTest, roundTripsThroughTheRelayForm) {
  const auto keys = seeded(7);
  RecordAttributes attributes;
  attributes.add("addr", "192.0.2.1:4433");
  attributes.add("addr", "[2001:db8::1]:4433");
  attributes.add(std::string(USER_DATA_KEY), "opaque=text");
  auto record = sign_record(keys, attributes, 1'766'000'000'000'000);
  ASSERT_TRUE(record.has_value());
  const Bytes body = record->encode();
  ASSERT_EQ(body.size(), SIGNED_RECORD_HEADER + record->packet.size());

  // The body holds signature, timestamp and packet but no key, so the caller has to supply the
  // key.
  auto decoded = SignedRecord::decode(keys.public_key, body);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().describe();
  EXPECT_EQ(decoded->timestamp, 1'766'000'000'000'000u);
  auto read = decoded->attributes();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->entries, attributes.entries);
  EXPECT_EQ(read->all("addr").size(), 2u);
  EXPECT_EQ(read->first(USER_DATA_KEY), "opaque=text");  // split at the first "="
}

TEST(SignedRecordTest, anyChangedByteOrAnotherKeyIsRefused) {
  const auto keys = seeded(1);
  const Bytes body = sign_record(keys, user_data("sealed"), 42)->encode();
  // Flipping the lowest bit changes the value but not the length. The loop passes through the
  // signature (bytes 0 to 63), the timestamp (64 to 71) and then the packet, so each of them must
  // be covered by the check.
  for (std::size_t i = 0; i < body.size(); ++i) {
    Bytes changed = body;
    changed[i] ^= 0x01;
    EXPECT_FALSE(SignedRecord::decode(keys.public_key, changed).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(SignedRecord::decode(seeded(2).public_key, body).has_value());
}

TEST(SignedRecordTest, relayFormLengthLimits) {
  const auto keys = seeded(3);
  // 1,000 bytes of packet is the most; 72 bytes (an empty packet) the least.
  EXPECT_TRUE(SignedRecord::decode(keys.public_key, raw_record(keys, Bytes(1000, 0)).encode()).has_value());
  // The signature is valid here, so the length of 1,073 bytes is the reason for the refusal.
  EXPECT_FALSE(SignedRecord::decode(keys.public_key, raw_record(keys, Bytes(1001, 0)).encode()).has_value());
  // An empty packet is no DNS message, yet it decodes: decode leaves the packet's content to
  // attributes().
  EXPECT_TRUE(SignedRecord::decode(keys.public_key, raw_record(keys, {}).encode()).has_value());
  EXPECT_FALSE(SignedRecord::decode(keys.public_key, Bytes(71, 0)).has_value());
}

TEST(SignedRecordTest, buildRefusesWhatTheFormCannotCarry) {
  const auto keys = seeded(4);
  // "user-data=" + 245 bytes fills one 255-byte string.
  EXPECT_TRUE(build_record_packet(keys.public_key, user_data(std::string(MAX_USER_DATA, 'u'))).has_value());
  // 10 + 246 = 256 bytes, one more than a string's single length byte can express.
  EXPECT_FALSE(build_record_packet(keys.public_key, user_data(std::string(MAX_USER_DATA + 1, 'u'))).has_value());
  RecordAttributes bad_key;
  // The reader splits at the first "=", so this would come back as key "a" with value "b=c".
  bad_key.add("a=b", "c");
  EXPECT_FALSE(build_record_packet(keys.public_key, bad_key).has_value());
  RecordAttributes empty_key;
  empty_key.add("", "c");
  EXPECT_FALSE(build_record_packet(keys.public_key, empty_key).has_value());
  RecordAttributes many;  // 5 strings of 255 bytes: over 1,000 bytes of packet
  // "k=" and 253 bytes make 255, so each string fits by itself. With their length bytes the five
  // take 5 * 256 = 1,280 bytes, and only the total is too large.
  for (int i = 0; i < 5; ++i) many.add("k", std::string(253, 'v'));
  EXPECT_FALSE(build_record_packet(keys.public_key, many).has_value());
}

TEST(SignedRecordTest, malformedPacketsAreRefused) {
  const auto keys = seeded(5);
  const Bytes packet = *build_record_packet(keys.public_key, user_data("x"));
  // Cuts the packet at each length from empty to one byte short; none may pass as a shorter valid
  // record.
  for (std::size_t n = 0; n < packet.size(); ++n) {
    EXPECT_FALSE(read_record_packet(ByteView(packet).first(n), keys.public_key).has_value()) << n;
  }
  Bytes trailing = packet;
  trailing.push_back(0);
  EXPECT_FALSE(read_record_packet(trailing, keys.public_key).has_value());
  // One answer whose name is a pointer to itself.
  const Bytes loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 30, 0, 0};
  // The name starts at offset 12, right after the header, and 0xC0, 12 points to offset 12 again.
  // The reader must give up instead of following it for ever.
  EXPECT_FALSE(read_record_packet(loop, keys.public_key).has_value());
  // Another key's owner name is not this key's record.
  auto other = read_record_packet(packet, seeded(6).public_key);
  ASSERT_TRUE(other.has_value());
  // A well-formed packet with only foreign names is a success with no entries, not an error.
  EXPECT_TRUE(other->entries.empty());
}

// Debian's own interpreter with python3-cryptography and python3-dnspython, not whatever python
// comes first on PATH.
constexpr const char* DEBIAN_PYTHON = "/usr/bin/python3";

// Arguments are the mode, the key in hex, a file, the owner name and, for "check" only, the
// expected data. A failed assert or signature check raises, which ends Python with a non-zero
// status, and that is what the test looks at.
constexpr const char* CHECK_SCRIPT = R"(import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
import dns.message, dns.rdatatype, dns.rrset, dns.flags

mode, key = sys.argv[1], bytes.fromhex(sys.argv[2])
if mode == "check":
    body = open(sys.argv[3], "rb").read()
    name, data = sys.argv[4], sys.argv[5].encode()
    sig, ts, packet = body[:64], int.from_bytes(body[64:72], "big"), body[72:]
    Ed25519PublicKey.from_public_bytes(key).verify(sig, b"3:seqi%de1:v%d:" % (ts, len(packet)) + packet)
    msg = dns.message.from_wire(packet)
    assert msg.flags & dns.flags.QR and msg.flags & dns.flags.AA
    txt = [r for r in msg.answer if r.rdtype == dns.rdatatype.TXT]
    assert len(txt) == 1, txt
    assert txt[0].name.to_text(omit_final_dot=True) == name, txt[0].name
    assert txt[0].ttl == 30, txt[0].ttl
    assert [b"".join(r.strings) for r in txt[0]] == [b"user-data=" + data]
else:
    # A packet made by dnspython, with name compression, for our reader.
    msg = dns.message.Message(id=0)
    msg.flags = dns.flags.QR | dns.flags.AA
    name = sys.argv[4]
    msg.answer.append(dns.rrset.from_text(name + ".", 30, "IN", "TXT", '"addr=192.0.2.7:1"', '"addr=192.0.2.8:2"'))
    msg.answer.append(dns.rrset.from_text("other.example.", 30, "IN", "TXT", '"user-data=not ours"'))
    open(sys.argv[3], "wb").write(msg.to_wire())
)";

TEST(SignedRecordTest, anIndependentImplementationVerifiesAndParsesTheRecord) {
  ostrel::testing::Sandbox sandbox;
  // The temporary stream closes at the end of the statement, so the script is fully on disk before
  // Python opens it.
  std::ofstream(sandbox / "check.py") << CHECK_SCRIPT;
  const auto keys = seeded(9);
  const std::string data = "AAAA-sealed_invite_text";
  const Bytes body = sign_record(keys, user_data(data), record_timestamp_now())->encode();
  std::ofstream(sandbox / "record.bin", std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
  const std::string key_hex = base::hex_encode(keys.public_key);
  const std::string script = (sandbox / "check.py").string();
  const std::string record = (sandbox / "record.bin").string();
  const std::string name = record_owner_name(keys.public_key);

  const auto checked = ostrel::testing::run_program({DEBIAN_PYTHON, script, "check", key_hex, record, name, data});
  ASSERT_EQ(checked.status, 0) << checked.output;
  Bytes tampered = body;
  // The last byte belongs to the packet, which the signature covers. The same command has just
  // succeeded on the intact file, so a failure now comes from this change and not from the Python
  // setup.
  tampered.back() ^= 1;
  std::ofstream(sandbox / "record.bin", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(tampered.data()), tampered.size());
  EXPECT_NE(ostrel::testing::run_program({DEBIAN_PYTHON, script, "check", key_hex, record, name, data}).status, 0);

  const std::string made = (sandbox / "made.bin").string();
  const auto built = ostrel::testing::run_program({DEBIAN_PYTHON, script, "build", key_hex, made, name});
  ASSERT_EQ(built.status, 0) << built.output;
  std::ifstream in(made, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const Bytes packet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto read = read_record_packet(packet, keys.public_key);
  ASSERT_TRUE(read.has_value()) << read.error().describe();
  auto addresses = read->all("addr");  // an RRset has no order
  std::ranges::sort(addresses);
  EXPECT_EQ(addresses, (std::vector<std::string_view>{"192.0.2.7:1", "192.0.2.8:2"}));
  // The script put a user-data string under other.example., so finding one here would mean the
  // reader ignores owner names.
  EXPECT_FALSE(read->first(USER_DATA_KEY).has_value());
}

}  // namespace
}  // namespace ostrel::p2p
