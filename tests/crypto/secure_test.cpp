/*
 * Checks what constant_time_equal answers and what a SecretKey holds after a move. Only results
 * are tested here, not timing. The key test reads its outcome through constant_time_equal, so look
 * at the comparison tests first when several fail.
 */
#include "crypto/secure.hpp"

#include <gtest/gtest.h>

namespace ostrel::crypto {
namespace {

TEST(Secure, constantTimeEqualComparesContentsAndLength) {
  Bytes a = to_bytes("same bytes");
  EXPECT_TRUE(constant_time_equal(a, to_bytes("same bytes")));
  EXPECT_FALSE(constant_time_equal(a, to_bytes("same bytez")));
  EXPECT_FALSE(constant_time_equal(a, to_bytes("same byte")));  // a prefix is not equal
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(Secure, constantTimeEqualSeesADifferenceAnywhere) {
  // Lengths within a word, whole words (a packet tag, a digest) and words with a tail.
  for (std::size_t size : {1u, 7u, 8u, 16u, 32u, 33u}) {
    Bytes a(size);
    for (std::size_t i = 0; i < size; ++i) a[i] = static_cast<std::uint8_t>(i * 37 + 1);
    EXPECT_TRUE(constant_time_equal(a, Bytes(a))) << size;
    for (std::size_t at = 0; at < size; ++at) {
      Bytes b = a;
      // Flipping one bit guarantees a difference at exactly this position. With size 33, position
      // 32 is the single byte left after four 8-byte words.
      b[at] ^= 0x80;
      EXPECT_FALSE(constant_time_equal(a, b)) << size << " at " << at;
    }
  }
}

TEST(Secure, aMovedSecretLeavesZerosBehind) {
  Bytes bytes(32, 0x5a);
  auto secret = SecretKey::from_bytes(bytes);
  ASSERT_TRUE(secret.has_value());
  SecretKey moved = std::move(*secret);
  EXPECT_TRUE(constant_time_equal(moved.view(), bytes));
  // Moving the key out does not empty the optional, so secret can still be dereferenced here.
  EXPECT_TRUE(constant_time_equal(secret->view(), Bytes(32, 0)));
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(31, 0)).has_value());
}

}  // namespace
}  // namespace ostrel::crypto
