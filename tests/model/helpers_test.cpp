/*
 * Checks four small helpers of the model: the rule a name must meet, the random ids, the last
 * component of a path and the clock read as Unix seconds. Two tests run tables of inputs against
 * expected answers, one draws ids and checks their shape, and the last sets the clock for the
 * length of the test. They share no state.
 */
#include "model/helpers.hpp"

#include <gtest/gtest.h>


#include "base/clock.hpp"
#include "model_fixture.hpp"

namespace ostrel::model {
namespace {

TEST(CheckNameTest, appliesTheNameRuleToTheTextAsGiven) {
  // Takes 128 bytes for 32 code points, yet it is accepted while 33 letters are not, so the limit
  // counts code points and not bytes.
  const std::string emoji32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600, one code point each
    return s;
  }();
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"Ann", true},
      {std::string(32, 'a'), true},
      {emoji32, true},
      {"", false},
      {"   ", false},
      {std::string(33, 'a'), false},
      {" " + std::string(32, 'a'), false},  // spaces count: callers trim first
      {"An\tn", false},
      {"Ann\n", false},
      {"A\xE2\x80\xAEnn", false},  // U+202E
      {"A\xC2\x85nn", false},      // U+0085, a C1 control
      {"A\xE2\x81\xA6nn", false},  // U+2066
      {"\xFF", false},             // not UTF-8
  };
  for (const auto& c : cases) {
    auto result = check_name(c.text);
    EXPECT_EQ(result.has_value(), c.accepted) << c.text;
    if (!result) {
      EXPECT_EQ(result.error().message, NAME_MESSAGE);
    }
  }
}

TEST(RandomIdTest, isTwentyTwoUrlSafeCharactersOfSixteenBytes) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_id();
    ASSERT_EQ(id.size(), 22u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(is_random_id(id));
  }
  EXPECT_FALSE(is_random_id("AAAAAAAAAAAAAAAAAAAAA"));    // 21 characters
  // Twenty-two characters carry 132 bits and sixteen bytes fill 128, so the last four bits must be
  // zero; the B sets one of them.
  EXPECT_FALSE(is_random_id("AAAAAAAAAAAAAAAAAAAAAB"));   // stray low bits
  EXPECT_FALSE(is_random_id("AAAAAAAAAAAAAAAAAAAA=="));
}

TEST(LastNameTest, isTheLastComponentThatNamesSomething) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/dl/f", "f"},   {"/dl/f/", "f"}, {"/dl/f//", "f"}, {"/dl/pic.png", "pic.png"},
      {"/dl/..", ""},   {"/dl/.", ""},   {"/", ""},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(last_name(c.path), c.name) << c.path;
}

TEST(UnixNowTest, isZeroBeforeNineteenSeventy) {
  // The result is unsigned, so a time before the epoch must come out as 0 and not wrap to a huge
  // number.
  base::ScopedClockOverride clock(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(unix_now(), 0u);
  clock.set_unix(1'700'000'000);
  EXPECT_EQ(unix_now(), 1'700'000'000u);
}

}  // namespace
}  // namespace ostrel::model
