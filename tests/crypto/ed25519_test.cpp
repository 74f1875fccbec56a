/*
 * Checks Ed25519 key derivation, signing and verification against a published example, then makes
 * fresh keys and expects a changed message, signature or key to be refused. Further tables cover
 * seeds of the wrong length and public keys that must be rejected even where they have the right
 * size. The tests share only the constants.
 */
#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "base/codecs.hpp"

namespace ostrel::crypto {
namespace {

using base::hex_encode;
using base::hex_decode;

Bytes hex(std::string_view text) { return hex_decode(text).value(); }

// RFC 8032, section 7.1, test 1 (an empty message).
constexpr std::string_view SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// 64 bytes: R in the first 32, S in the last 32.
constexpr std::string_view SIGNATURE =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, matchesRfc8032Test1) {
  auto pair = key_pair_from_seed(hex(SEED));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(hex_encode(pair->public_key), PUBLIC);
  // Ed25519 signing is deterministic, since the nonce is derived from the secret and the message,
  // so the result can be compared byte for byte.
  Signature signature = sign(pair->secret, {});
  EXPECT_EQ(hex_encode(signature), SIGNATURE);
  EXPECT_TRUE(verify(pair->public_key, {}, signature));
  // Verifies once more from the published bytes alone, without the derived pair. The decoded
  // temporaries live until the end of the full expression, so the views into them stay valid
  // during the call.
  EXPECT_TRUE(verify(ByteView(hex(PUBLIC)), {}, ByteView(hex(SIGNATURE))));
}

TEST(Ed25519, refusesAChangedMessageSignatureOrKey) {
  KeyPair pair = generate_key_pair();
  Bytes message = to_bytes("a roster to sign");
  Signature signature = sign(pair.secret, message);
  ASSERT_TRUE(verify(pair.public_key, message, signature));

  Bytes other_message = message;
  other_message[0] ^= 0x01;
  EXPECT_FALSE(verify(pair.public_key, other_message, signature));
  // The first and last byte of each half.
  for (std::size_t at : {0, 31, 32, 63}) {  // in R and in S
    Signature changed = signature;
    changed[at] ^= 0x01;
    EXPECT_FALSE(verify(pair.public_key, message, changed)) << "byte " << at;
  }
  EXPECT_FALSE(verify(generate_key_pair().public_key, message, signature));
  // Wrong sizes are false, not a crash.
  EXPECT_FALSE(verify(ByteView(pair.public_key).first(31), message, signature));
  EXPECT_FALSE(verify(pair.public_key, message, ByteView(signature).first(63)));
}

TEST(Ed25519, keyPairFromSeedRefusesAnyOtherLength) {
  // A seed is 32 bytes. The longer sizes show that extra bytes are refused, not cut off.
  for (std::size_t size : {0, 31, 33, 64}) EXPECT_FALSE(key_pair_from_seed(Bytes(size, 7)).has_value());
}

TEST(Ed25519, tellsValidPublicKeys) {
  struct Case {
    std::string_view key;
    bool valid;
    const char* why;
  };
  // Keys are little-endian, so ed ff .. ff 7f is 2^255 - 19, the field prime p itself, and ec in
  // front makes p - 1. Points of small order are refused because multiplying one by the message
  // hash takes only a few values, which would let one signature fit many messages.
  const Case cases[] = {
      {PUBLIC, true, "the RFC 8032 key"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true,
       "RFC 8032 test 2 key"},
      {"0100000000000000000000000000000000000000000000000000000000000000", false,
       "the neutral element"},
      {"0000000000000000000000000000000000000000000000000000000000000000", false,
       "y = 0, a point of order 4"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
       "y = p - 1, a point of order 2"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false,
       "y = p, not canonical"},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f70751", false, "31 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_public_key(hex(c.key)), c.valid) << c.why;
  // A key the library generates must pass its own check.
  EXPECT_TRUE(is_valid_public_key(generate_key_pair().public_key));
  EXPECT_FALSE(is_valid_public_key({}));
}

}  // namespace
}  // namespace ostrel::crypto
