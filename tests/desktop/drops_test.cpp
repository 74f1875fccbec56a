// What a "text/uri-list" from another program's drag becomes: one path per URI, and an empty
// (not absolute) path for anything that is not a local file.

#include "desktop/drops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::desktop::detail {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(UriListTest, givesLocalFilesAndMarksEverythingElse) {
  struct Case {
    const char* what;
    std::string list;
    Paths expected;
  };
  const Case cases[] = {
      {"escaped space, percent and hash", "file:///tmp/a%20b.txt\r\nfile:///tmp/100%25.txt\r\nfile:///tmp/%231.txt\r\n",
       {"/tmp/a b.txt", "/tmp/100%.txt", "/tmp/#1.txt"}},
      {"non-ASCII letters, host localhost, a comment", "# from a file manager\r\nfile://localhost/tmp/Zo%C3%AB.jpg\r\n",
       {"/tmp/Zo\xC3\xAB.jpg"}},
      {"bare line ends, blank lines and spaces", "  file:///tmp/x  \n\nfile:///tmp/y", {"/tmp/x", "/tmp/y"}},
      {"another scheme", "sftp://host/tmp/x\r\nfile:///tmp/y\r\n", {"", "/tmp/y"}},
      {"another host", "file://otherhost/tmp/x\r\n", {""}},
      {"an escaped NUL", "file:///tmp/a%00b\r\n", {""}},
      {"a raw NUL", std::string("file:///tmp/a\0b\r\n", 17), {""}},
      {"an escaped slash inside a name", "file:///tmp/a%2Fb\r\n", {""}},
      {"a relative reference", "tmp/x\r\n", {""}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_of_uri_list(c.list), c.expected) << c.what;
}

}  // namespace
}  // namespace ostrel::desktop::detail
