// When an idle pool worker watches for the next job: while the recent gaps between a worker going
// idle and the next job were short enough for a watch to catch, and not once they grow longer.
// One stray gap of the other kind changes nothing; two in a row do.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/detail/idle_watch.hpp"

namespace ostrel::runtime::detail {
namespace {

using std::chrono::microseconds;

constexpr microseconds SHORT{5};                            // a caller's next request
constexpr microseconds LONG{150};                           // a transfer's next block
constexpr microseconds EDGE = IdleWatch::LENGTH;            // still caught
constexpr microseconds PAST = IdleWatch::LENGTH + microseconds{1};

TEST(IdleWatchTest, watchesOnlyWhileRecentGapsWereShort) {
  struct Case {
    std::string name;
    std::vector<microseconds> gaps;
    bool watches;
  };
  const std::vector<Case> cases = {
      {"a fresh pool", {}, true},
      {"short gaps", {SHORT, SHORT, SHORT}, true},
      {"a gap just as long as the watch", {EDGE, EDGE}, true},
      {"long gaps", {LONG, LONG}, false},
      {"a gap just past the watch", {PAST, PAST}, false},
      {"one long gap among short ones", {SHORT, SHORT, LONG}, true},
      {"two long gaps after short ones", {SHORT, SHORT, SHORT, LONG, LONG}, false},
      {"one short gap among long ones", {LONG, LONG, LONG, SHORT}, false},
      {"short gaps again after long ones", {LONG, LONG, LONG, LONG, SHORT, SHORT}, true},
  };
  for (const Case& c : cases) {
    IdleWatch watch;
    for (microseconds gap : c.gaps) watch.gap_seen(gap);
    EXPECT_EQ(watch.worth_watching(), c.watches) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::runtime::detail
