// The tray click rule: when a click on the icon hides the main window instead of showing it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "runtime/clock.hpp"
#include "shell/main_window.hpp"

namespace ostrel::shell {
namespace {

using namespace std::chrono_literals;

// Both times are passed in as arguments, so the 300 ms limit can be tested to the nanosecond
// without a window or any waiting.
TEST(TrayClickTest, hidesAShownWindowThatHasOrJustLostTheFocus) {
  const runtime::Clock::time_point now{1000s};
  struct Case {
    const char* what;
    bool visible, minimized, focused;
    // Empty means no focus loss is on record, unlike 0 ms, a loss at this very moment.
    std::optional<runtime::Clock::duration> blurred_ago;
    bool hides;
  };
  // The last two rows have the focus or a recent loss of it, so only the minimized and visible
  // flags can make them false.
  const Case cases[] = {
      {"shown and focused", true, false, true, std::nullopt, true},
      {"focus lost 299 ms ago", true, false, false, 299ms, true},
      {"focus lost 1 ns short of 300 ms ago", true, false, false, 300ms - 1ns, true},
      {"focus lost exactly 300 ms ago", true, false, false, 300ms, false},
      {"focus lost long ago", true, false, false, 60s, false},
      {"never focused", true, false, false, std::nullopt, false},
      {"minimized, even with the focus", true, true, true, 0ms, false},
      {"hidden", false, false, false, 10ms, false},
  };
  for (const auto& c : cases) {
    std::optional<runtime::Clock::time_point> blurred_at;
    // For example, 60 s ago becomes the time point 940 s.
    if (c.blurred_ago) blurred_at = now - *c.blurred_ago;
    EXPECT_EQ(click_hides(c.visible, c.minimized, c.focused, blurred_at, now), c.hides) << c.what;
  }
}

}  // namespace
}  // namespace ostrel::shell
