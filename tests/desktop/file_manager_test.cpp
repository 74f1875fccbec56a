#include "desktop/file_manager.hpp"

#include <gtest/gtest.h>

namespace ostrel::desktop {
namespace {

// The URI is what GIO and the file manager are given: a received name's shell characters stay
// inside it, escaped where a URI needs it, and nothing of the name is lost.
TEST(FileUri, escapesWhatAUriMustAndKeepsTheRest) {
  EXPECT_EQ(file_uri("/home/ann/Downloads/a;$(x)`b'.png"), "file:///home/ann/Downloads/a%3B$(x)%60b'.png");
  EXPECT_EQ(file_uri("/home/ann/line\nbreak & \"more\".txt"), "file:///home/ann/line%0Abreak%20&%20%22more%22.txt");
  EXPECT_EQ(file_uri("/home/ann/Downloads/"), "file:///home/ann/Downloads/");
  EXPECT_FALSE(file_uri("Downloads/a.png"));
}

}  // namespace
}  // namespace ostrel::desktop
