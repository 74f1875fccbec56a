/*
 * Checks UTF-8 validation, conversion to and from scalars, white space, lower-casing and cutting
 * to a byte limit, mostly through tables of input and expected output. Non-ASCII text is spelled
 * as byte escapes, so that malformed sequences can stand beside well-formed ones. ICU's property
 * lookup is the reference for white space. The tests share no state.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

TEST(TextTest, validatesUtf8Strictly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The entry with a NUL passes its length, because a string_view made from a bare literal ends at
  // the first NUL and would hold only "a".
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},            // é
      {"\xE2\x82\xAC", true},        // €
      {"\xF0\x9F\x98\x80", true},    // U+1F600
      {"\xF4\x8F\xBF\xBF", true},    // U+10FFFF
      {std::string_view("a\0b", 3), true},
      {"\xC3", false},               // cut short
      {"\xE2\x82", false},
      {"\x80", false},               // a lone continuation byte
      {"\xC0\xAF", false},           // overlong "/"
      {"\xE0\x80\xAF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xED\xA0\x80", false},       // surrogate U+D800
      {"\xED\xBF\xBF", false},       // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    // Decoding must accept exactly what the validator accepts, so both are held to the same table.
    EXPECT_EQ(decode_utf8(c.text).has_value(), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(TextTest, decodesEncodesAndCountsScalars) {
  // One scalar of each encoded length: 1 + 2 + 3 + 4 = 10 bytes, but 4 scalars.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(decode_utf8(text).value(), (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(encode_utf8(decode_utf8(text).value()), text);
  EXPECT_EQ(count_scalars(text), 4u);
  // A surrogate or a value above U+10FFFF has no UTF-8 form, so U+FFFD (EF BF BD) is encoded in
  // its place.
  EXPECT_EQ(encode_utf8(char32_t{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(encode_utf8(char32_t{0x110000}), "\xEF\xBF\xBD");
  // The stray FF and the C3 cut short at the end each become one U+FFFD, while the valid pair
  // between them stays.
  EXPECT_EQ(to_valid_utf8("a\xFF\xC3\xA9\xC3"), "a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD");
}

TEST(TextTest, whiteSpaceIsExactlyTheUnicodeProperty) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
    // ASSERT stops at the first mismatch; EXPECT could print over a million failures from this
    // loop.
    ASSERT_EQ(is_white_space(c), expected) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Not White_Space, though often taken for it.
  for (char32_t c : {char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}, char32_t{0x1C}}) {
    EXPECT_FALSE(is_white_space(c));
  }
}

TEST(TextTest, trimsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},          // U+3000 and U+00A0
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},      // U+200B is not White_Space
      {"\xC2\x85x\xE2\x80\xA8", "x"},                // U+0085 and U+2028
      {" \xFF ", "\xFF"},                            // stops at invalid bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

TEST(TextTest, lowerCaseIsTheFullRootMapping) {
  struct Case {
    std::string_view text;
    std::string_view lower;
  };
  const Case cases[] = {
      {"ABC def", "abc def"},
      {"\xC4\xB0", "i\xCC\x87"},                  // İ -> i + combining dot above (two scalars)
      {"\xE1\xBA\x9E", "\xC3\x9F"},               // ẞ -> ß
      {"I", "i"},                                 // not the Turkish dotless ı
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // ÉTÉ
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
  // A long text that grows while being mapped (İ takes 2 bytes, its lower case 3).
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "\xC4\xB0";
  // Each of the 1000 letters becomes "i" and U+0307, so the scalars double to 2000 and the bytes
  // grow from 2000 to 3000.
  EXPECT_EQ(count_scalars(to_lower_full(many)), 2000u);
}

TEST(TextTest, cutsOnlyOnACharacterBoundary) {
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80";  // 1 + 2 + 4 bytes
  struct Case {
    std::size_t max;
    std::string_view cut;
  };
  // A limit inside a character falls back to that character's start: 2 would split the two-byte
  // letter and gives 1 byte, 4 and 6 would split the four-byte one and give 3. A limit past the
  // end gives the whole text.
  const Case cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {4, "a\xC3\xA9"}, {6, "a\xC3\xA9"},
      {7, text}, {100, text},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_at_char_boundary(text, c.max), c.cut) << c.max;
}

}  // namespace
}  // namespace ostrel::base
