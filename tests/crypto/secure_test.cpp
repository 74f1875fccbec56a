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

TEST(Secure, aMovedSecretLeavesZerosBehind) {
  Bytes bytes(32, 0x5a);
  auto secret = SecretKey::from_bytes(bytes);
  ASSERT_TRUE(secret.has_value());
  SecretKey moved = std::move(*secret);
  EXPECT_TRUE(constant_time_equal(moved.view(), bytes));
  EXPECT_TRUE(constant_time_equal(secret->view(), Bytes(32, 0)));
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(31, 0)).has_value());
}

}  // namespace
}  // namespace ostrel::crypto
