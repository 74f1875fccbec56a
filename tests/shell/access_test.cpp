// Which windows may use the shell's own page operations, by label.

#include <gtest/gtest.h>

#include "shell/access.hpp"

namespace ostrel::shell {
namespace {

// A star may stand for an empty run, so "chat-*" takes "chat-" but not "chat", and "*" takes an
// empty label. Text outside the stars has to fit at both ends, which is why "main2" and "xchat-a"
// fail.
TEST(AccessTableTest, labelPatternsMatchAnyRunForAStar) {
  struct Case {
    std::string_view pattern, label;
    bool matches;
  };
  // The pieces between stars must also come in order: in "aXcYb" nothing is left after the b to
  // match the closing c.
  for (const Case& c : {Case{"main", "main", true}, Case{"main", "main2", false}, Case{"main", "mai", false},
                        Case{"chat-*", "chat-", true}, Case{"chat-*", "chat-ab12", true}, Case{"chat-*", "chat", false},
                        Case{"chat-*", "xchat-a", false}, Case{"*-x", "a-b-x", true}, Case{"a*b*c", "aXbYbc", true},
                        Case{"a*b*c", "aXcYb", false}, Case{"*", "", true}}) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
  }
}

TEST(AccessTableTest, eachWindowKindMayUseOnlyItsOperations) {
  const AccessTable& table = AccessTable::standard();
  // An entry added to the table fails here even when no row below names its command.
  ASSERT_EQ(table.entries().size(), 11u);
  struct Case {
    std::string_view command;
    bool main, chat, widget;
  };
  // The last row, maximize, is refused to all three kinds.
  for (const Case& c : {
           Case{"plugin:app|version", true, false, false},
           Case{"plugin:event|emit", true, false, false},
           Case{"plugin:event|emit_to", true, false, false},
           Case{"plugin:event|listen", true, true, true},
           Case{"plugin:event|unlisten", true, true, true},
           Case{"plugin:window|close", false, true, true},
           Case{"plugin:window|hide", true, false, false},
           Case{"plugin:window|minimize", false, true, false},
           Case{"plugin:window|scale_factor", true, false, false},
           Case{"plugin:window|set_always_on_top", true, false, false},
           Case{"plugin:window|start_dragging", true, true, true},
           Case{"plugin:window|maximize", false, false, false},
       }) {
    EXPECT_EQ(table.allows(c.command, "main"), c.main) << c.command;
    EXPECT_EQ(table.allows(c.command, "chat-x"), c.chat) << c.command;
    EXPECT_EQ(table.allows(c.command, "widget-g-1"), c.widget) << c.command;
    // Labels that only look like one of the kinds match none.
    for (std::string_view label : {"chat", "widget", "Main", "main ", ""}) {
      // This runs for listen too, which all three kinds may use, so there the refusal comes from
      // the label alone.
      EXPECT_FALSE(table.allows(c.command, label)) << c.command << " " << label;
    }
  }
}

}  // namespace
}  // namespace ostrel::shell
