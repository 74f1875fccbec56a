/*
 * Checks which texts parse as an endpoint id: lower-case hex, or unpadded base32 in either case,
 * of a valid key.
 */
#include "model/endpoint_id.hpp"

#include <gtest/gtest.h>

#include "model_fixture.hpp"

namespace ostrel::model {
namespace {

TEST(EndpointIdTest, readsLowerCaseHexOrBase32OfAValidKey) {
  const EndpointId id = testing::seeded_id(1);
  const std::string hex = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";
  const std::string base32 = "RKEOHXLUBHYZL7KS3MWTZOS5OLFGOCN7DWKBEG7TOSEADNAPN5OA";
  EXPECT_EQ(id.to_text(), hex);
  struct Case {
    std::string text;
    bool accepted;
  };
  std::string lower32 = base32;
  for (char& c : lower32) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Position 1 holds 'a', so this names the same key and differs only in case.
  std::string upper_hex = hex;
  upper_hex[1] = 'A';
  // In base32, 52 characters carry 260 bits for a 256-bit key. The last four must be zero: 'A' is
  // 0 and passes, 'B' is 1 and fails.
  const Case cases[] = {
      {hex, true},
      {base32, true},
      {lower32, true},
      {upper_hex, false},
      {hex.substr(2), false},
      {base32 + "=", false},
      {base32.substr(0, 51) + "B", false},  // unused bits set
      {std::string(64, 'f'), false},         // not a point on the curve
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_endpoint_id(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, id) << c.text;
    }
  }
}

}  // namespace
}  // namespace ostrel::model
