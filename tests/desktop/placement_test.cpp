// The placement arithmetic and the tooltip text, without a display.

#include "desktop/placement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace ostrel::desktop {
namespace {

// Stands for coordinates at the end of the range, where adding a width in 32 bits would overflow.
constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();

// A 1280 × 800 screen with a 30-pixel taskbar on each side in turn.
constexpr WorkArea BOTTOM_BAR{0, 0, 1280, 770};
// The origin moves down with the bar, so y runs from 30 to 800 and positions must be offset by it.
constexpr WorkArea TOP_BAR{0, 30, 1280, 770};
constexpr WorkArea LEFT_BAR{30, 0, 1250, 800};
constexpr WorkArea RIGHT_BAR{0, 0, 1250, 800};

// The side on which the anchor lies outside the work area picks the edge; along that edge the
// window is centred on the anchor, then clamped to the margin. A click at (640, 785) is below 770,
// so y is 770 - 300 - 10 = 460 and x is 640 - 200 = 440. At x 1275 centring gives 1075, cut back
// to 1280 - 400 - 10 = 870.
TEST(NearTrayPositionTest, placesTheWindowBesideTheTaskbar) {
  struct Case {
    const char* what;
    WorkArea work;
    std::optional<Point> anchor;
    Point expected;
  };
  // A 400 × 300 window with a margin of 10.
  const Case cases[] = {
      {"bottom bar: centred on the click, 10 px above the bar", BOTTOM_BAR, Point{640, 785}, {440, 460}},
      {"bottom bar, click near the right end: kept 10 px in", BOTTOM_BAR, Point{1275, 785}, {870, 460}},
      {"bottom bar, click near the left end: kept 10 px in", BOTTOM_BAR, Point{3, 785}, {10, 460}},
      {"top bar: against the top, 10 px below the bar", TOP_BAR, Point{640, 15}, {440, 40}},
      {"left bar: 10 px from it, centred vertically on the click", LEFT_BAR, Point{15, 400}, {40, 250}},
      {"left bar, click near the bottom: kept 10 px in", LEFT_BAR, Point{15, 790}, {40, 490}},
      {"right bar: 10 px from it, centred vertically on the click", RIGHT_BAR, Point{1265, 400}, {840, 250}},
      {"anchor inside the upper half: against the top", BOTTOM_BAR, Point{640, 100}, {440, 10}},
      {"anchor in a corner outside: the nearer of top and bottom", BOTTOM_BAR, Point{-5, -5}, {10, 10}},
      {"no anchor: the bottom-right corner, 10 px in", BOTTOM_BAR, std::nullopt, {870, 460}},
      {"an anchor at the end of the range", BOTTOM_BAR, Point{MAX, MAX}, {870, 460}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(near_tray_position(c.work, 400, 300, c.anchor, 10), c.expected) << c.what;
  }
}

// On each axis the gap is at most half the space left over, rounded down, so the clamping range
// never turns inside out. Here y is 770 - 769 - 0 = 1.
TEST(NearTrayPositionTest, shrinksTheMarginOfAWindowNearlyAsLargeAsTheWorkArea) {
  // 6 px left over across, 1 px down: gaps of 3 and 0 instead of 10.
  EXPECT_EQ(near_tray_position(BOTTOM_BAR, 1274, 769, Point{640, 785}, 10), (Point{3, 1}));
  // A window exactly as large: flush with the top-left corner whatever the anchor.
  EXPECT_EQ(near_tray_position(LEFT_BAR, 1250, 800, Point{15, 700}, 10), (Point{30, 0}));
}

TEST(NearTrayPositionTest, worksBeyondThirtyTwoBitsAndClampsTheResult) {
  // The work area's right edge lies past the 32-bit range: the corner is computed in 64 bits and
  // saturated, not wrapped to a negative position.
  const WorkArea far{MAX - 100, 0, 1000, 800};
  // Across, the sum is MAX - 100 + 1000 - 200 - 10 = MAX + 690, which saturates at MAX; down, 800
  // - 100 - 10 = 690 fits.
  EXPECT_EQ(near_tray_position(far, 200, 100, std::nullopt, 10), (Point{MAX, 690}));
  // A margin below zero counts as none.
  EXPECT_EQ(near_tray_position(BOTTOM_BAR, 400, 300, std::nullopt, -5), (Point{880, 470}));
}

// The size is multiplied by monitor scale over window scale, and the gap is 10 px times the
// monitor scale. From scale 1 to 2, 400 × 300 becomes 800 × 600 with a gap of 20, so x is 1920 -
// 800 - 20 = 1100 and y is 1080 - 600 - 20 = 460.
TEST(PlanPlacementTest, rescalesShrinksAndKeepsTheGap) {
  struct Case {
    const char* what;
    WorkArea work;
    double monitor_scale;
    std::uint32_t outer_width, outer_height;
    double window_scale;
    Placement expected;
  };
  const WorkArea full_hd{0, 0, 1920, 1080};
  // Shrinking works per axis: a width of 1500 is cut to 1280 and leaves no gap across, while the
  // height of 300 keeps its 10 px below. The flag is set if either side was cut.
  const Case cases[] = {
      {"scale 1: 10 px from the bottom-right corner", BOTTOM_BAR, 1.0, 400, 300, 1.0, {{870, 460}, 400, 300, false}},
      {"scale 1.5: a gap of 15 px", full_hd, 1.5, 300, 200, 1.5, {{1605, 865}, 300, 200, false}},
      {"scale 1.25: a gap of 13 px (12.5 rounded away from zero)", full_hd, 1.25, 300, 200, 1.25,
       {{1607, 867}, 300, 200, false}},
      {"from scale 1 to scale 2: twice the size, a gap of 20 px", full_hd, 2.0, 400, 300, 1.0,
       {{1100, 460}, 800, 600, false}},
      {"from scale 2 to scale 1: 50.5 rounds to 51", full_hd, 1.0, 101, 101, 2.0, {{1859, 1019}, 51, 51, false}},
      {"larger than the work area: shrunk, flush with the top-left corner", BOTTOM_BAR, 1.0, 2000, 1000, 1.0,
       {{0, 0}, 1280, 770, true}},
      {"only wider: shrunk across, flush left, the gap kept below", BOTTOM_BAR, 1.0, 1500, 300, 1.0,
       {{0, 460}, 1280, 300, true}},
  };
  for (const auto& c : cases) {
    // With no anchor, each case lands in the bottom-right corner, so the numbers show scaling and
    // gap alone.
    const Placement got = plan_placement(c.work, c.monitor_scale, c.outer_width, c.outer_height, c.window_scale,
                                         std::nullopt);
    EXPECT_EQ(got.position, c.expected.position) << c.what;
    EXPECT_EQ(got.width, c.expected.width) << c.what;
    EXPECT_EQ(got.height, c.expected.height) << c.what;
    EXPECT_EQ(got.shrink, c.expected.shrink) << c.what;
  }
}

// The limit counts code points, not bytes: the four-byte folder sign takes one place, so a limit
// of 3 leaves it, a space and "f". An invalid byte becomes U+FFFD and also takes one place.
TEST(ClipTooltipTest, dropsControlCharactersAndCountsScalarValues) {
  const std::string seventy = "Ana Lima would like to send you the holiday photos from the trip today";
  // The sample is plain ASCII and longer than 62, so cutting it by bytes with substr gives the
  // right expectation.
  ASSERT_EQ(seventy.size(), 70u);
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {seventy, 62, seventy.substr(0, 62)},
      {"line\nbreak\tand tab\r", 62, "linebreakand tab"},
      {"C1\xC2\x85 and DEL\x7F gone", 62, "C1 and DEL gone"},
      {"Zoë · ünïcödé", 8, "Zoë · ün"},
      {"\xF0\x9F\x93\x81 folder", 3, "\xF0\x9F\x93\x81 f"},
      {"bad \xFF byte", 6, "bad \xEF\xBF\xBD "},
      {"short", 62, "short"},
      {"", 62, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_tooltip(c.text, c.limit), c.expected) << c.text;
}

}  // namespace
}  // namespace ostrel::desktop
