#include "base/codecs.hpp"

#include <span>

#include <gtest/gtest.h>

#include "base/random.hpp"

namespace ostrel::base {
namespace {

struct Accepted {
  const char* text;
  const char* hex;  // the decoded bytes
};

// Each accepted text decodes to its bytes and encodes back to itself; each refused one fails.
template <class Decode, class Encode>
void expect_canonical(Decode decode, Encode encode, std::span<const Accepted> accepted,
                      std::span<const char* const> refused) {
  for (const auto& c : accepted) {
    auto bytes = decode(c.text);
    ASSERT_TRUE(bytes) << c.text;
    EXPECT_EQ(hex_encode(*bytes), c.hex) << c.text;
    EXPECT_EQ(encode(*bytes), c.text);
  }
  for (const char* text : refused) EXPECT_FALSE(decode(text)) << text;
}

TEST(CodecsTest, base64urlAcceptsOnlyCanonicalUnpaddedText) {
  const Accepted accepted[] = {
      {"", ""},
      {"AA", "00"},
      {"AAE", "0001"},
      {"AAEC", "000102"},
      {"-_-_", "fbffbf"},  // the URL-safe characters
      {"_w", "ff"},
  };
  const char* refused[] = {
      "AA==",  // padding
      "AA=",
      "+w",    // standard alphabet
      "/w",
      "A",     // a length of 1 modulo 4 encodes no byte count
      "AAAAA",
      "AB",    // unused low bits set: "AA" is the only form of 0x00
      "AAF",   // likewise for two bytes
      "AA A",  // white space
      "AA\n",
      "ÀA",
  };
  expect_canonical(base64url_decode, base64url_encode, accepted, refused);
}

TEST(CodecsTest, base64AcceptsOnlyCanonicalPaddedText) {
  const Accepted accepted[] = {
      {"", ""},
      {"AA==", "00"},
      {"AAE=", "0001"},
      {"AAEC", "000102"},
      {"+/+/", "fbffbf"},
      {"Zm9vYmFy", "666f6f626172"},  // RFC 4648 "foobar"
      {"Zm9vYg==", "666f6f62"},
  };
  const char* refused[] = {
      "AA",     // padding missing
      "AAE",
      "AA=",    // not a multiple of 4
      "A===",   // too much padding
      "====",
      "AAA==",
      "AA=A",   // padding inside
      "=AAA",
      "AB==",   // unused bits set
      "AAF=",
      "-_-_",   // URL-safe alphabet
      "AA==AA==",
      "Zm9v\nYmFy",
  };
  expect_canonical(base64_decode, base64_encode, accepted, refused);
}

TEST(CodecsTest, hexIsLowerCaseBothWays) {
  const Bytes raw{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(raw), "007fabff");
  EXPECT_EQ(hex_decode("007fabff").value(), raw);
  for (const char* text : {"0", "abc", "AB", "0g", "0x00", " 00"}) EXPECT_FALSE(hex_decode(text)) << text;
}

TEST(CodecsTest, zbase32KnownValuesAndStrictness) {
  EXPECT_EQ(zbase32_encode(Bytes{0xf0, 0xbf, 0xc7}), "6n9hq");
  EXPECT_EQ(zbase32_encode(Bytes{0xd4, 0x7a, 0x04}), "4t7ye");
  EXPECT_EQ(zbase32_encode(Bytes(32, 0)).size(), 52u);
  auto bytes = zbase32_decode("6n9hq");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (Bytes{0xf0, 0xbf, 0xc7}));
  const char* refused[] = {
      "y",       // 5 bits: no byte count encodes to one character
      "yyy",     // 15 bits
      "yyyyyy",  // 30 bits
      "yb",      // unused bits set
      "6N9HQ",   // upper case
      "6n9hl",   // "l" is not in the alphabet
  };
  for (const char* text : refused) EXPECT_FALSE(zbase32_decode(text)) << text;
}

TEST(CodecsTest, everyCodecRoundTripsEveryLength) {
  for (std::size_t length = 0; length < 70; ++length) {
    Bytes bytes(length);
    random_bytes(bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value(), bytes);
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
    EXPECT_EQ(hex_decode(hex_encode(bytes)).value(), bytes);
    EXPECT_EQ(zbase32_decode(zbase32_encode(bytes)).value(), bytes);
  }
}

}  // namespace
}  // namespace ostrel::base
