#include "vexa_remote/display_layout.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vexa_remote::display_layout {

void PrintTo(const LayoutPosition& p, std::ostream* os) {
  *os << "{id " << p.id << ", " << p.x << ", " << p.y << "}";
}

namespace {

LayoutItem item(std::uint32_t id, double width, double height, float x, float y, float w = 1.0f,
                float h = 0.5625f) {
  return {width, height, x, y, w, h, id};
}

TEST(DisplayLayoutTest, NoItemsGiveNoPositions) {
  EXPECT_TRUE(place_displays({}, std::nullopt).empty());
  EXPECT_TRUE(place_displays({}, AnchorSize{1920, 1080}).empty());
  EXPECT_TRUE(layout_around_anchor({}, 1, 1920, 1080).empty());
}

TEST(DisplayLayoutTest, WorkedExamplesAroundAnAnchorOutsideTheList) {
  struct Case {
    std::string name;
    std::vector<LayoutItem> items;
    double anchor_width, anchor_height;
    std::vector<LayoutPosition> expected;
  };
  const Case cases[] = {
      {"right edge one pixel past a wider anchor",
       {item(1, 1920, 1080, 0, 0)},
       2560, 1440,
       {{1, -639, -1080}}},
      {"centred above a narrower anchor", {item(1, 1920, 1080, 0, 0)}, 1280, 720, {{1, -960, -1080}}},
      {"one row of two, the second lifted",
       {item(1, 1920, 1080, -0.5f, 0), item(2, 1920, 1080, 0.5f, 0)},
       1920, 1080,
       {{1, -959, -1080}, {2, 961, -1191}}},
      {"a second row resting on the first item",
       {item(1, 1920, 1080, -0.5f, 0), item(2, 1920, 1080, 0.5f, 0), item(3, 1920, 1080, 0, 0.6f)},
       1920, 1080,
       {{1, -959, -1080}, {2, 961, -1191}, {3, -960, -2160}}},
      {"a second row resting on the higher of two",
       {item(1, 1920, 1080, -0.5f, 0), item(2, 1920, 1080, 0.5f, 0), item(3, 1920, 1080, 0.6f, 0.6f)},
       1920, 1080,
       {{1, -959, -1080}, {2, 961, -1191}, {3, 192, -2271}}},
      // Input order does not matter: rows form from y and rows sort by x.
      {"the same, listed backwards",
       {item(3, 1920, 1080, 0.6f, 0.6f), item(2, 1920, 1080, 0.5f, 0), item(1, 1920, 1080, -0.5f, 0)},
       1920, 1080,
       {{1, -959, -1080}, {2, 961, -1191}, {3, 192, -2271}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_around_anchor(c.items, 99, c.anchor_width, c.anchor_height), c.expected) << c.name;
    EXPECT_EQ(place_displays(c.items, AnchorSize{c.anchor_width, c.anchor_height}), c.expected) << c.name;
  }
}

TEST(DisplayLayoutTest, AnchorAmongTheItemsBecomesTheOrigin) {
  // Without an anchor size the centre item of row 0 is centred on 0: item 1 at -960, item 2
  // flush right at 960 and lifted by 111. Shifted so that item 1's top-centre is the origin.
  const std::vector<LayoutItem> items = {item(1, 1920, 1080, -0.5f, 0), item(2, 1920, 1080, 0.5f, 0),
                                         item(3, 1920, 1080, 0.6f, 0.6f)};
  EXPECT_EQ(place_displays(items, std::nullopt),
            (std::vector<LayoutPosition>{{1, -960, -1080}, {2, 960, -1191}, {3, 192, -2271}}));
  EXPECT_EQ(layout_around_anchor(items, 1, 2560, 1440),
            (std::vector<LayoutPosition>{{2, 960, -111}, {3, 192, -1191}}));
}

TEST(DisplayLayoutTest, AnchorOfOddWidthGivesHalfPixels) {
  const std::vector<LayoutItem> items = {item(1, 1279, 720, 0, 0), item(2, 1920, 1080, 0, 1)};
  const auto result = layout_around_anchor(items, 1, 0, 0);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].id, 2u);
  EXPECT_DOUBLE_EQ(result[0].x - std::floor(result[0].x), 0.5);
}

TEST(DisplayLayoutTest, ScaleIsTheUpperMedianOfTheRatios) {
  // Ratios 1000, 2000, 3000 and 4000 (items with w 0 or NaN have none): s = 3000. The lone
  // item of row 1 sits at its natural position x*s - width/2.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<LayoutItem> items = {
      item(1, 1000, 100, -10, 0, 1.0f, 1.0f), item(2, 2000, 100, 10, 0, 1.0f, 1.0f),
      item(3, 3000, 100, 20, 0, 1.0f, 1.0f),  item(4, 4000, 100, 30, 0, 1.0f, 1.0f),
      item(5, 100, 100, 0, 0, 0.0f, 1.0f),    item(6, 100, 100, 40, 0, nan, 1.0f),
      item(7, 200, 100, 1, 5, 0.0f, 1.0f)};
  const auto result = place_displays(items, std::nullopt);
  ASSERT_EQ(result.size(), items.size());
  EXPECT_EQ(result.back().id, 7u);
  EXPECT_EQ(result.back().x, 3000 - 100);
}

TEST(DisplayLayoutTest, NoPositiveWidthMeansAThousandPixelsPerUnit) {
  const std::vector<LayoutItem> items = {item(1, 100, 100, 0, 0, 0.0f, 1.0f), item(2, 100, 100, 2, 5, -1.0f, 1.0f)};
  const auto result = place_displays(items, std::nullopt);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[1], (LayoutPosition{2, 2000 - 50, -100 - 100}));
}

TEST(DisplayLayoutTest, RowsJoinOnTheFirstItemOnly) {
  // y 1.0, 0.6 and 0.2 with h 1: 0.6 joins 1.0 (gap 0.4 < 0.5) but 0.2 does not (gap 0.8),
  // although it lies within 0.5 of 0.6. Two rows: {0.2} below {1.0, 0.6}.
  const std::vector<LayoutItem> items = {item(1, 100, 100, 0, 1.0f, 1.0f, 1.0f),
                                         item(2, 100, 100, 1, 0.6f, 1.0f, 1.0f),
                                         item(3, 100, 100, 0, 0.2f, 1.0f, 1.0f)};
  const auto result = place_displays(items, std::nullopt);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].id, 3u);
  EXPECT_EQ(result[1].id, 1u);
  EXPECT_EQ(result[2].id, 2u);
}

TEST(DisplayLayoutTest, NegativeZeroSortsBeforePositiveZero) {
  // Same row; in x order -0 comes first and is the centre (a tie on |x| goes to the first).
  const std::vector<LayoutItem> items = {item(1, 100, 100, 0.0f, 0), item(2, 100, 100, -0.0f, 0)};
  const auto result = place_displays(items, std::nullopt);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], (LayoutPosition{2, -50, -100}));
  EXPECT_EQ(result[1], (LayoutPosition{1, 50, -100 - 13}));
}

TEST(DisplayLayoutTest, AnEqualOverlapGoesToTheLaterSupport) {
  // One pixel per unit. Row 0: B [-150,-50] then A [-50,50]. In row 1 the centre C sits at
  // [40,50]; D's flush position [-60,40] rests on A, its natural one [-100,0] on B and A by
  // 50 pixels each. The later of the two, A, wins, so both rest on A and D stays flush.
  const std::vector<LayoutItem> items = {
      item(1, 100, 100, 0, 0, 100, 1), item(2, 100, 100, -100, 0, 100, 1),
      item(3, 10, 100, 45, 10, 10, 1), item(4, 100, 100, -50, 10, 100, 1)};
  EXPECT_EQ(place_displays(items, std::nullopt),
            (std::vector<LayoutPosition>{{2, -150, -113}, {1, -50, -100}, {4, -60, -213}, {3, 40, -200}}));
}

TEST(DisplayLayoutTest, NotANumberStillGivesOnePositionPerItem) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<LayoutItem> items = {item(1, 100, 100, nan, nan, nan, nan), item(2, 100, 100, inf, 0),
                                         item(3, 100, 100, 0, -inf), item(4, 100, 100, -inf, inf, inf, inf)};
  EXPECT_EQ(place_displays(items, AnchorSize{100, 100}).size(), items.size());
  EXPECT_EQ(layout_around_anchor(items, 3, 100, 100).size(), items.size() - 1);
}

}  // namespace
}  // namespace vexa_remote::display_layout
