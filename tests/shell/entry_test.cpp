/*
 * Checks that is_agent_start decides on the first argument after the program name, compared whole
 * and by case, whatever follows it.
 */
#include "shell/entry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::shell {
namespace {

TEST(EntryTest, onlyAnExactFirstArgumentRunsTheAgent) {
  struct Case {
    std::vector<const char*> argv;
    bool agent;
  };
  const Case cases[] = {
      {{"ostrel", "--agent"}, true},
      {{"ostrel", "--agent", "send", "x"}, true},
      {{"ostrel"}, false},
      {{"ostrel", "--Agent"}, false},
      {{"ostrel", "--agent=1"}, false},
      {{"ostrel", "--agent "}, false},
      {{"ostrel", "-agent"}, false},
      {{"ostrel", "x", "--agent"}, false},
      {{"ostrel", ""}, false},
  };
  for (const Case& c : cases) {
    // These vectors have no null pointer at the end, unlike main's argv, so the count alone bounds
    // what may be read.
    EXPECT_EQ(is_agent_start(static_cast<int>(c.argv.size()), c.argv.data()), c.agent)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

}  // namespace
}  // namespace ostrel::shell
