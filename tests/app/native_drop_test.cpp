// The remembered drop of the main window on a manual clock, and its hand-over to a task.

#include "app/native_drop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/thread_loop.hpp"
#include "support/run_task.hpp"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// Both paths are absolute, because a drop holding a relative path is not remembered. Their order
// counts too: a take listing them the other way round gets nothing.
const Paths AB = {"/home/ana/a.txt", "/home/ana/b c.jpg"};

// One step of a sequence: a drop, a take that must give these paths (or nothing), or time passing.
struct Drop {
  Paths paths;
};
struct Take {
  // The list the page claims was dropped. It may spell a path differently, as "/home//ana/./a.txt"
  // for "/home/ana/a.txt", but the take gives back the paths as they were dropped.
  Paths page;
  std::optional<Paths> expected;
};
struct Wait {
  runtime::Clock::duration step;
};
using Step = std::variant<Drop, Take, Wait>;

// A drop's age counts from its own store: in the case with two waits of 100 s the clock stands at
// 200 s, yet the second drop is only 100 s old and is still given.
TEST(NativeDropTest, givesADropOnceToTheSameListWithinItsLifetime) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a take within 120 s with the same list", {Drop{AB}, Wait{119s}, Take{AB, AB}}},
      {"the same paths written differently", {Drop{AB}, Take{{"/home//ana/./a.txt", "/home/ana/b c.jpg/"}, AB}}},
      {"the same paths in another order", {Drop{AB}, Take{{AB[1], AB[0]}, std::nullopt}}},
      {"fewer paths", {Drop{AB}, Take{{AB[0]}, std::nullopt}}},
      {"a second take", {Drop{AB}, Take{AB, AB}, Take{AB, std::nullopt}}},
      {"a failed take uses the drop up too", {Drop{AB}, Take{{AB[0]}, std::nullopt}, Take{AB, std::nullopt}}},
      {"a take at exactly 120 s", {Drop{AB}, Wait{120s}, Take{AB, std::nullopt}}},
      {"a take 1 ns before 120 s", {Drop{AB}, Wait{120s - 1ns}, Take{AB, AB}}},
      {"a valid drop, then one holding a relative path", {Drop{AB}, Drop{{"/tmp/x", "y.txt"}}, Take{AB, std::nullopt}}},
      {"a valid drop, then an empty one", {Drop{AB}, Drop{{}}, Take{AB, std::nullopt}}},
      {"a newer drop replaces the older", {Drop{AB}, Drop{{"/tmp/x"}}, Take{AB, std::nullopt}}},
      {"a newer drop starts its own 120 s", {Drop{AB}, Wait{100s}, Drop{{"/tmp/x"}}, Wait{100s}, Take{{"/tmp/x"}, Paths{"/tmp/x"}}}},
      {"nothing dropped", {Take{AB, std::nullopt}}},
  };
  for (const auto& c : cases) {
    // A new clock and drop for each case, so nothing remembered leaks into the next. The clock is
    // declared first because the drop points to it.
    runtime::ManualClock clock;
    NativeDrop drop;
    drop.clock = &clock;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      std::visit(
          [&](const auto& step) {
            using S = std::decay_t<decltype(step)>;
            // S must be the bare type: with the const reference left on, no branch would match and
            // each case would pass unchecked.
            if constexpr (std::is_same_v<S, Drop>) store_native_drop(drop, step.paths);
            if constexpr (std::is_same_v<S, Wait>) clock.advance(step.step);
            if constexpr (std::is_same_v<S, Take>) {
              EXPECT_EQ(take_native_drop(drop, step.page), step.expected) << c.what << ", step " << i;
            }
          },
          c.steps[i]);
    }
  }
}

TEST(NativeDropTest, aTaskTakesTheDropOnTheMainLoop) {
  runtime::testing::ThreadLoop loop;
  auto drop = std::make_shared<NativeDrop>();
  // This clock never advances, so the drop cannot expire however long the task takes.
  runtime::ManualClock clock;
  drop->clock = &clock;
  store_native_drop(*drop, AB);

  auto taken = testing::run_task(take_native_drop_on_main(loop, drop, AB));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, AB);
  EXPECT_FALSE(drop->pending);

  // A loop that goes away without running the request answers nothing.
  store_native_drop(*drop, AB);
  loop.drop_everything();
  auto unanswered = testing::run_task(take_native_drop_on_main(loop, drop, AB));
  ASSERT_TRUE(unanswered);
  EXPECT_EQ(*unanswered, std::nullopt);
  // Still pending proves the take never ran, since even a failed take uses the drop up.
  EXPECT_TRUE(drop->pending);
}

}  // namespace
}  // namespace ostrel::app
