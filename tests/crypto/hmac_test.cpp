/*
 * Pins HMAC-SHA-256 and SHA-256 to known hex answers, then checks the tag verifier and the
 * incremental hasher against the one-shot functions. The verifier test takes its good tag from
 * hmac_sha256, and the hasher test takes its expected digests from sha256. Those comparisons show
 * only that two paths agree, so the fixed answers are what ties both to the standards.
 */
#include "crypto/hmac.hpp"

#include <gtest/gtest.h>

#include "base/codecs.hpp"
#include "crypto/sha256.hpp"

namespace ostrel::crypto {
namespace {

using base::hex_encode;

Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }
// Both ends are included: counting(0x01, 0x19) gives 25 bytes. The counter is an int so that a
// last of 0xff still ends the loop, where a std::uint8_t would wrap to 0.
Bytes counting(std::uint8_t first, std::uint8_t last) {
  Bytes bytes;
  for (int b = first; b <= last; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// RFC 4231, test cases 1 to 7. Case 5 gives only the first 128 bits of the tag.
struct Case {
  Bytes key;
  Bytes data;
  std::string_view tag;
};

TEST(HmacSha256, matchesRfc4231) {
  const Case cases[] = {
      {repeat(0x0b, 20), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(0x01, 0x19), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0x0c, 20), to_bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {repeat(0xaa, 131), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       to_bytes("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string tag = hex_encode(hmac_sha256(c.key, c.data));
    // The expected text sets how much is compared: case 5 has 32 hex digits, so 16 bytes count,
    // while the others compare all 64 digits.
    EXPECT_EQ(tag.substr(0, c.tag.size()), c.tag) << "test case " << i + 1;
  }
}

TEST(HmacSha256, verifiesOnlyTheExactTag) {
  Bytes key = to_bytes("Jefe");
  Bytes data = to_bytes("what do ya want for nothing?");
  Sha256Digest tag = hmac_sha256(key, data);
  EXPECT_TRUE(hmac_sha256_verify(key, data, tag));
  Sha256Digest flipped = tag;
  // Index 31 is the last byte of the digest, so a comparison that stops early would miss this
  // one-bit change.
  flipped[31] ^= 0x01;
  EXPECT_FALSE(hmac_sha256_verify(key, data, flipped));
  EXPECT_FALSE(hmac_sha256_verify(key, data, ByteView(tag).first(16)));  // a cut tag is refused
  EXPECT_FALSE(hmac_sha256_verify(key, data, {}));
}

TEST(Sha256, matchesKnownDigestsOneShotAndIncrementally) {
  EXPECT_EQ(hex_encode(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256(to_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Bytes data(10000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto hasher = Sha256Hasher::create();
  ASSERT_TRUE(hasher.has_value());
  // 333 is not a multiple of SHA-256's 64-byte block, so updates start and end inside blocks.
  // Thirty full pieces cover 9990 bytes and the last one holds 10.
  for (std::size_t at = 0; at < data.size(); at += 333)
    hasher->update(ByteView(data).subspan(at, std::min<std::size_t>(333, data.size() - at)));
  EXPECT_EQ(hasher->finalize(), sha256(data));
  // After finalize the hasher starts again from empty.
  hasher->update(to_bytes("abc"));
  EXPECT_EQ(hasher->finalize(), sha256(to_bytes("abc")));
}

}  // namespace
}  // namespace ostrel::crypto
