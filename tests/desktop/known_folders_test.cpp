/*
 * Checks how environment variables and the user-dirs.dirs file settle the data, config and
 * download folders. Each test first sets HOME and an XDG variable through Variable objects, then
 * calls the lookup while they are alive, since the answer has to follow the environment at the
 * time of the call. A lookup that finds no absolute path gives an empty result.
 */
#include "desktop/known_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/sandbox.hpp"
#include "support/scoped_setting.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

// Sets or clears one variable for the scope.
class Variable {
 public:
  // An absent value means unset, which differs from empty. The scoped setting comes before
  // unsetenv; the other way round, the variable would end up set to "".
  Variable(const char* name, const std::optional<std::string>& value) {
    if (value) {
      set_.emplace(name, value->c_str());
    } else {
      cleared_.emplace(name, "");
      ::unsetenv(name);
    }
  }

 private:
  // One of the two is engaged, depending on whether a value was given.
  std::optional<testing::ScopedSetting> set_, cleared_;
};

TEST(KnownFoldersTest, relativeXdgValuesAreIgnored) {
  struct Case {
    std::optional<std::string> home, data;
    std::optional<std::string> expected;  // nothing: unresolved
  };
  // An absolute XDG_DATA_HOME wins even without HOME; an empty or relative one falls back to HOME,
  // which must itself be absolute.
  const Case cases[] = {
      {"/home/u", std::nullopt, "/home/u/.local/share"},
      {"/home/u", "/data", "/data"},
      {"/home/u", "relative/data", "/home/u/.local/share"},
      {"/home/u", "", "/home/u/.local/share"},
      {std::nullopt, "/data", "/data"},
      {std::nullopt, "relative", std::nullopt},
      {"relative-home", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Variable home("HOME", c.home);
    Variable data("XDG_DATA_HOME", c.data);
    auto found = data_home();
    if (c.expected) {
      ASSERT_TRUE(found) << c.home.value_or("-") << " " << c.data.value_or("-");
      EXPECT_EQ(*found, fs::path(*c.expected));
    } else {
      EXPECT_FALSE(found) << c.home.value_or("-") << " " << c.data.value_or("-");
    }
  }
}

TEST(KnownFoldersTest, downloadsComeFromUserDirsElseHome) {
  testing::Sandbox sandbox;
  // Both variables point into the sandbox, so the user-dirs.dirs of whoever runs the test plays no
  // part.
  Variable home("HOME", (sandbox / "home").string());
  Variable config("XDG_CONFIG_HOME", (sandbox / "config").string());
  fs::create_directories(sandbox / "config");
  struct Case {
    std::string file;  // user-dirs.dirs; empty: no file
    fs::path expected;
  };
  const Case cases[] = {
      {"", sandbox / "home/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", sandbox / "home/Telechargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/drop\"\n", "/srv/drop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", sandbox / "home"},
      // A relative value, an unquoted one and a look-alike key are no download folder.
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", sandbox / "home/Downloads"},
      {"XDG_DOWNLOAD_DIR=/srv/drop\n", sandbox / "home/Downloads"},
      {"XDG_DOWNLOAD_DIRS=\"/srv/drop\"\n", sandbox / "home/Downloads"},
  };
  for (const Case& c : cases) {
    // Without the removal, a case with no file would read the previous case's. The temporary
    // stream below closes at the end of its statement, so the text is on disk before the lookup.
    fs::remove(sandbox / "config/user-dirs.dirs");
    if (!c.file.empty()) std::ofstream(sandbox / "config/user-dirs.dirs") << c.file;
    auto found = downloads_dir();
    ASSERT_TRUE(found) << c.file;
    EXPECT_EQ(*found, c.expected) << c.file;
  }
}

// The relative XDG_CONFIG_HOME counts as unset, and without HOME there is no fallback left.
TEST(KnownFoldersTest, noHomeAndNoAbsoluteValueResolvesNothing) {
  Variable home("HOME", std::nullopt);
  Variable config("XDG_CONFIG_HOME", "relative");
  EXPECT_FALSE(downloads_dir());
  EXPECT_FALSE(config_home());
}

}  // namespace
}  // namespace ostrel::desktop
