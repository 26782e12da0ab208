/*
 * Tests the rectangle helpers used to track changed screen regions. These cover clipping to a
 * frame, scaling outward with floor and ceil, unions and waste that saturate at 65535, a bounded
 * list of merged dirty rectangles, splitting along a 256 x 64 cell grid, and a TileMap whose cells
 * are collected once 200000 stamp units pass without change. Table tests loop over cases and print
 * the input on failure through the PrintTo overload. The tile tests follow the pipeline in order:
 * mark_dirty_tiles fills a TileMap keyed by cell, collect_tiles drains quiet cells, and
 * next_tile_deadline reports the next due stamp.
 */
#include "vexa_remote/region.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexa_remote::region {

// Lets gtest print rectangles readably in failure messages.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

TEST(RegionTest, ClipRectKeepsOnlyThePartInsideTheFrame) {
  struct Case {
    Rect r;
    std::uint16_t width, height;
    Rect expected;
  };
  const Case cases[] = {
      {{2000, 10, 50, 50}, 1920, 1080, {}},
      {{1900, 1070, 50, 50}, 1920, 1080, {1900, 1070, 20, 10}},
      {{10, 1080, 50, 50}, 1920, 1080, {}},
      {{0, 0, 1920, 1080}, 1920, 1080, {0, 0, 1920, 1080}},
      {{65535, 65535, 65535, 65535}, 65535, 65535, {}},
      {{100, 100, 0, 10}, 1920, 1080, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clip_rect(c.r, c.width, c.height), c.expected) << testing::PrintToString(c.r);
  }
}

TEST(RegionTest, ScaleRectFloorsTheStartAndCeilsTheEnd) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Rect r;
    float sx, sy;
    Rect expected;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, 0.5f, 0.5f, {0, 0, 1, 1}},
      {{100, 50, 200, 100}, 1.0f, 1.0f, {100, 50, 200, 100}},
      {{3, 3, 3, 3}, 1.5f, 0.5f, {4, 1, 5, 2}},
      // The width comes from the uncapped start: 2000*40 = 80000 is capped to 65535 as x.
      {{2000, 0, 10, 10}, 40.0f, 1.0f, {65535, 0, 400, 10}},
      {{0, 0, 60000, 10}, 2.0f, 1.0f, {0, 0, 65535, 10}},
      {{10, 10, 10, 10}, -1.0f, 1.0f, {0, 10, 0, 10}},
      {{10, 10, 10, 10}, nan, 1.0f, {0, 10, 0, 10}},
      {{10, 10, 10, 10}, inf, 1.0f, {65535, 10, 0, 10}},
      {{0, 10, 10, 10}, inf, 1.0f, {0, 10, 65535, 10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scale_rect(c.r, c.sx, c.sy), c.expected)
        << testing::PrintToString(c.r) << " by " << c.sx << ", " << c.sy;
  }
}

TEST(RegionTest, UnionSaturatesAndWasteNeverGoesNegative) {
  // An empty rectangle adds nothing to the union, so the other comes back unchanged.
  EXPECT_EQ(bounding_union({0, 0, 0, 5}, {3, 3, 2, 2}), (Rect{3, 3, 2, 2}));
  EXPECT_EQ(bounding_union({3, 3, 2, 2}, {}), (Rect{3, 3, 2, 2}));
  EXPECT_EQ(bounding_union({0, 0, 10, 10}, {65000, 65000, 60000, 60000}), (Rect{0, 0, 65535, 65535}));
  EXPECT_EQ(overlap_area({0, 0, 10, 10}, {5, 5, 10, 10}), 25u);
  EXPECT_EQ(overlap_area({0, 0, 10, 10}, {10, 0, 10, 10}), 0u);
  // Waste is union area minus both areas: 96 * 96 - 4096 - 1024 = 4096. In the next line, 128 *
  // 128 - 8192 = 8192.
  EXPECT_EQ(waste({0, 0, 64, 64}, {64, 64, 32, 32}), 4096u);
  EXPECT_EQ(waste({0, 0, 64, 64}, {64, 64, 64, 64}), 8192u);
  // The union's sides saturate, so it can hold fewer pixels than the two rectangles together.
  EXPECT_EQ(waste({0, 0, 65535, 65535}, {65535, 65535, 65535, 65535}), 0u);
}

// Takes the list by value so each case starts from its own copy.
std::vector<Rect> merged(std::vector<Rect> list, std::initializer_list<Rect> added) {
  for (const Rect& r : added) merge_dirty_rect(list, r);
  return list;
}

TEST(RegionTest, MergeDirtyRectFollowsContainmentTouchAndWaste) {
  struct Case {
    std::string name;
    std::vector<Rect> list;
    std::initializer_list<Rect> added;
    std::vector<Rect> expected;  // in list order
  };
  const Case cases[] = {
      {"empty rectangle", {{0, 0, 10, 10}}, {{50, 50, 0, 10}}, {{0, 0, 10, 10}}},
      {"equal to an entry", {{0, 0, 10, 10}}, {{0, 0, 10, 10}}, {{0, 0, 10, 10}}},
      {"inside an entry", {{0, 0, 10, 10}}, {{2, 2, 3, 3}}, {{0, 0, 10, 10}}},
      {"shared edge", {}, {{0, 0, 64, 64}, {64, 0, 64, 64}}, {{0, 0, 128, 64}}},
      {"corner within 4096", {}, {{0, 0, 64, 64}, {64, 64, 32, 32}}, {{0, 0, 96, 96}}},
      {"corner above both bounds", {}, {{0, 0, 64, 64}, {64, 64, 64, 64}}, {{0, 0, 64, 64}, {64, 64, 64, 64}}},
      {"apart, never merged", {}, {{0, 0, 10, 10}, {12, 0, 10, 10}}, {{0, 0, 10, 10}, {12, 0, 10, 10}}},
      {"waste at half the area",
       {},
       {{0, 0, 100, 100}, {100, 100, 100, 100}},
       {{0, 0, 100, 100}, {100, 100, 100, 100}}},
      // A big rectangle swallows several entries; swap-removal moves the last entry forward.
      {"swallows several",
       {{0, 0, 10, 10}, {500, 500, 10, 10}, {20, 0, 10, 10}, {1000, 0, 5, 5}},
       {{0, 0, 40, 40}},
       {{1000, 0, 5, 5}, {500, 500, 10, 10}, {0, 0, 40, 40}}},
      // The grown rectangle now touches an entry it did not touch before.
      {"restart with the grown rectangle",
       {{200, 0, 10, 10}, {50, 0, 150, 10}},
       {{0, 10, 60, 10}},
       {{0, 0, 210, 20}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merged(c.list, c.added), c.expected) << c.name;
  }
}

TEST(RegionTest, TheTwentyFifthRectangleMergesTheCheapestPair) {
  std::vector<Rect> list;
  // 24 apart squares on a grid. Columns 0 and 1 of each row are the closest pairs; the tie goes
  // to the earliest pair, row 0's.
  for (std::uint16_t i = 0; i < 24; ++i) {
    const auto col = static_cast<std::uint16_t>(i % 6);
    const auto row = static_cast<std::uint16_t>(i / 6);
    // Column 0 sits at x 5, not 0, so only the column 0–1 gaps are narrower than 100.
    const std::uint16_t x = col == 0 ? 5 : static_cast<std::uint16_t>(100 * col);
    merge_dirty_rect(list, {x, static_cast<std::uint16_t>(100 * row), 10, 10});
  }
  ASSERT_EQ(list.size(), 24u);
  // The list is full, so adding a 25th square forces a merge instead of growing the list.
  merge_dirty_rect(list, {1000, 1000, 10, 10});
  ASSERT_EQ(list.size(), 24u);
  // Entry 0 {5,0,10,10} and entry 1 {100,0,10,10} waste 850 pixels; other neighbours 900.
  EXPECT_EQ(list[0], (Rect{5, 0, 105, 10}));
  // The merged pair keeps slot 0, and the new square lands in slot 1.
  EXPECT_EQ(list[1], (Rect{1000, 1000, 10, 10}));
}

TEST(RegionTest, MergeDirtyRectCoversEveryAddedPixelAndStaysCapped) {
  std::vector<Rect> list;
  std::vector<Rect> added;
  std::uint32_t seed = 7;
  const auto next = [&](std::uint32_t bound) {
    // A fixed linear congruential sequence, so the 400 rectangles are the same on every run.
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint16_t>((seed >> 8) % bound);
  };
  for (int i = 0; i < 400; ++i) {
    const Rect r{next(1900), next(1060), static_cast<std::uint16_t>(1 + next(120)),
                 static_cast<std::uint16_t>(1 + next(120))};
    added.push_back(r);
    merge_dirty_rect(list, r);
    ASSERT_LE(list.size(), kMaxDirtyRects);
    // Merging must never leave an empty entry in the list.
    for (const Rect& e : list) ASSERT_FALSE(e.empty());
  }
  for (const Rect& r : added) {
    // Corners of each added rectangle lie in some entry.
    for (auto [px, py] : {std::pair<std::uint32_t, std::uint32_t>{r.x, r.y},
                          std::pair<std::uint32_t, std::uint32_t>{r.right() - 1, r.bottom() - 1}}) {
      const bool inside = std::any_of(list.begin(), list.end(), [&](const Rect& e) {
        return px >= e.x && px < e.right() && py >= e.y && py < e.bottom();
      });
      EXPECT_TRUE(inside) << px << "," << py;
    }
  }
}

TEST(RegionTest, SplitTilesCutsAlongTheCellGrid) {
  struct Case {
    std::string name;
    std::vector<Rect> input;
    std::vector<Rect> expected;
  };
  const Case cases[] = {
      {"one rectangle over four cells",
       {{0, 0, 300, 70}},
       {{0, 0, 256, 64}, {256, 0, 44, 64}, {0, 64, 256, 6}, {256, 64, 44, 6}}},
      {"unaligned start", {{250, 60, 10, 10}}, {{250, 60, 6, 4}, {256, 60, 4, 4}, {250, 64, 6, 6}, {256, 64, 4, 6}}},
      {"empty rectangles give nothing", {{0, 0, 0, 70}, {5, 5, 70, 0}}, {}},
      {"a piece inside an earlier piece is dropped", {{0, 0, 100, 50}, {10, 10, 20, 20}}, {{0, 0, 100, 50}}},
      {"a larger later piece stays, overlapping",
       {{10, 10, 20, 20}, {0, 0, 100, 50}},
       {{10, 10, 20, 20}, {0, 0, 100, 50}}},
      {"last cell of the 16-bit space", {{65530, 65530, 5, 5}}, {{65530, 65530, 5, 5}}},
      {"edges past 65536 end at the last cell", {{65500, 0, 1000, 10}}, {{65500, 0, 36, 10}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_tiles(c.input), c.expected) << c.name;
  }
}

TEST(RegionTest, TileKeysOrderByColumnThenRow) {
  // The key is the cell index: x / 256 and y / 64.
  EXPECT_EQ(tile_key({256, 64, 10, 10}), (TileKey{1, 1}));
  // 65535 / 256 = 255 and 65535 / 64 = 1023, the last cell in each direction.
  EXPECT_EQ(tile_key({65535, 65535, 1, 1}), (TileKey{255, 1023}));
  EXPECT_LT((TileKey{0, 5}), (TileKey{1, 0}));
  EXPECT_LT((TileKey{1, 0}), (TileKey{1, 1}));
}

TEST(RegionTest, MarkDirtyTilesWithNoRectanglesMarksTheWholeFrame) {
  TileMap map;
  // An empty rectangle list marks every cell the frame touches. 600 x 100 covers 3 columns and 2
  // rows, clipped at the frame's right and bottom edges.
  mark_dirty_tiles(map, {}, {0, 0, 600, 100}, 42);
  // Iterating the map yields keys in order, column first and then row.
  std::vector<std::pair<TileKey, TileEntry>> entries(map.tiles.begin(), map.tiles.end());
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].first, (TileKey{0, 0}));
  EXPECT_EQ(entries[0].second, (TileEntry{{0, 0, 256, 64}, 42}));
  EXPECT_EQ(entries[1].first, (TileKey{0, 1}));
  EXPECT_EQ(entries[1].second, (TileEntry{{0, 64, 256, 36}, 42}));
  EXPECT_EQ(entries[5].first, (TileKey{2, 1}));
  EXPECT_EQ(entries[5].second, (TileEntry{{512, 64, 88, 36}, 42}));
}

TEST(RegionTest, MarkDirtyTilesClipsToTheFrame) {
  TileMap map;
  const Rect rects[] = {{1900, 1070, 50, 50}, {2000, 10, 5, 5}};
  mark_dirty_tiles(map, rects, {0, 0, 1920, 1080}, 1);
  ASSERT_EQ(map.tiles.size(), 1u);
  // 1900 / 256 = 7 and 1070 / 64 = 16. The second rectangle lies outside the frame and marks
  // nothing.
  EXPECT_EQ(map.tiles.begin()->first, (TileKey{7, 16}));
  EXPECT_EQ(map.tiles.begin()->second.rect, (Rect{1900, 1070, 20, 10}));
}

TEST(RegionTest, RemarkingACellKeepsTheUnionAndTheLaterStamp) {
  TileMap map;
  const Rect first[] = {{10, 10, 5, 5}};
  const Rect second[] = {{100, 40, 10, 10}};
  mark_dirty_tiles(map, first, {0, 0, 1920, 1080}, 500);
  mark_dirty_tiles(map, second, {0, 0, 1920, 1080}, 300);
  ASSERT_EQ(map.tiles.size(), 1u);
  // Both rectangles fall in cell (0, 0). Their union spans 10..110 by 10..50, and the larger
  // stamp, 500, survives the later mark with 300.
  EXPECT_EQ(map.tiles.begin()->second, (TileEntry{{10, 10, 100, 40}, 500}));
  mark_dirty_tiles(map, first, {0, 0, 1920, 1080}, 900);
  EXPECT_EQ(map.tiles.begin()->second.stamp, 900u);
}

TEST(RegionTest, CollectTilesTakesCellsQuietFor200ms) {
  TileMap map;
  map.insert({0, 0}, {{0, 0, 10, 10}, 800000});    // age exactly 200000
  map.insert({0, 1}, {{0, 64, 10, 10}, 800001});   // age 199999
  map.insert({1, 0}, {{256, 0, 10, 10}, 1500000}); // marked after now
  map.insert({2, 0}, {{512, 0, 10, 10}, 0});
  // Ages are now minus stamp. Cells with age at least 200000 are collected in key order. The cell
  // stamped 1500000, ahead of now, stays.
  EXPECT_THAT(collect_tiles(map, 1000000), ElementsAre(Rect{0, 0, 10, 10}, Rect{512, 0, 10, 10}));
  // In both calls next_due equals now plus 200000: 1200000 here, and 1100000 after the second
  // call.
  EXPECT_EQ(map.next_due, 1200000u);
  EXPECT_EQ(map.tiles.size(), 2u);
  EXPECT_NE(map.lookup({0, 1}), nullptr);
  EXPECT_NE(map.lookup({1, 0}), nullptr);

  EXPECT_TRUE(collect_tiles(map, 900000).empty());
  EXPECT_EQ(map.next_due, 1100000u);
}

TEST(RegionTest, TileMapInsertLookupRemoveAndDeadline) {
  TileMap map;
  EXPECT_EQ(next_tile_deadline(map), std::nullopt);
  map.insert({3, 3}, {{768, 192, 1, 1}, 700});
  map.insert({1, 1}, {{256, 64, 1, 1}, 400});
  map.insert({3, 3}, {{770, 193, 2, 2}, 100});  // replaces
  ASSERT_NE(map.lookup({3, 3}), nullptr);
  EXPECT_EQ(*map.lookup({3, 3}), (TileEntry{{770, 193, 2, 2}, 100}));
  EXPECT_EQ(map.lookup({2, 2}), nullptr);
  // The deadline is the smallest stamp plus 200000. Stamp 100 replaced 700, so 200100, and after
  // removal 400 gives 200400.
  EXPECT_EQ(next_tile_deadline(map), 200100u);
  EXPECT_EQ(map.remove({3, 3}), (TileEntry{{770, 193, 2, 2}, 100}));
  EXPECT_EQ(map.remove({3, 3}), std::nullopt);
  EXPECT_EQ(next_tile_deadline(map), 200400u);
  map.insert({0, 0}, {{0, 0, 1, 1}, std::numeric_limits<std::uint64_t>::max() - 5});
  map.remove({1, 1});
  // A stamp near the maximum plus 200000 saturates at the largest uint64 instead of wrapping.
  EXPECT_EQ(next_tile_deadline(map), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace vexa_remote::region
