#include "model/helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/clock.hpp"
#include "model_fixture.hpp"

namespace ostrel::model {
namespace {

using testing::read_text;

TEST(CheckNameTest, appliesTheNameRuleToTheTextAsGiven) {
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
  EXPECT_FALSE(is_random_id("AAAAAAAAAAAAAAAAAAAAAB"));   // stray low bits
  EXPECT_FALSE(is_random_id("AAAAAAAAAAAAAAAAAAAA=="));
}

TEST(UnixNowTest, isZeroBeforeNineteenSeventy) {
  base::ScopedClockOverride clock(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(unix_now(), 0u);
  clock.set_unix(1'700'000'000);
  EXPECT_EQ(unix_now(), 1'700'000'000u);
}

class WriteAtomicTest : public ::testing::Test {
 protected:
  bool has_temp_files() const {
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.path())) {
      if (entry.path().filename().string().starts_with(".tmp")) return true;
    }
    return false;
  }
  ostrel::testing::Sandbox sandbox_;
};

TEST_F(WriteAtomicTest, replacesTheTargetWithAPrivateFile) {
  ASSERT_TRUE(write_atomic(sandbox_.path(), "a.json", as_bytes("old")));
  ASSERT_TRUE(write_atomic(sandbox_.path(), "a.json", as_bytes("new content")));
  EXPECT_EQ(read_text(sandbox_ / "a.json"), "new content");
  struct stat st {};
  ASSERT_EQ(::stat((sandbox_ / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(has_temp_files());
}

TEST_F(WriteAtomicTest, failsWithTheSystemErrorAndLeavesNoTemporaryFile) {
  // A missing folder fails at the first step.
  auto missing = write_atomic(sandbox_ / "missing", "a.json", as_bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::System);

  // A folder in the target's place makes the rename fail: the folder stays, no ".tmp" remains.
  std::filesystem::create_directories(sandbox_ / "target" / "inside");
  auto over_folder = write_atomic(sandbox_.path(), "target", as_bytes("x"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().kind, ErrorKind::System);
  EXPECT_TRUE(std::filesystem::is_directory(sandbox_ / "target" / "inside"));
  EXPECT_FALSE(has_temp_files());
}

}  // namespace
}  // namespace ostrel::model
