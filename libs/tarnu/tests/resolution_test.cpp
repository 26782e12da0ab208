/*
 * Checks resolution_label over width and height pairs given either way round. The label is the
 * shorter side followed by "p", "4K" from 2160 up, or "32:9" for very wide pairs. The edge rows
 * pin a ratio of exactly 3, zero sides and the limits of f32 precision.
 */
#include "tarnu/resolution.h"

#include <tuple>

#include <gtest/gtest.h>

namespace tarnu::resolution {
namespace {

TEST(ResolutionTest, LabelsByShorterSideAndRatio) {
  const std::tuple<std::uint32_t, std::uint32_t, std::string> cases[] = {
      {1920, 1080, "1080p"}, {1080, 1920, "1080p"}, {2560, 1440, "1440p"}, {1280, 720, "720p"},
      {3840, 2160, "4K"},    {2160, 3840, "4K"},    {3840, 2159, "2159p"}, {3840, 1080, "32:9"},
      {5120, 1440, "32:9"},  {3000, 1000, "1000p"}, {3001, 1000, "32:9"}, {0, 0, "0p"},
      {4, 0, "32:9"},        {3, 0, "0p"},          {4294967295u, 4294967295u, "4K"},
      // 16777225 / 5592408 is above 3, but in f32 the long side rounds to 16777224: exactly 3.
      {16777225, 5592408, "4K"},
  };
  for (const auto& [a, b, label] : cases) EXPECT_EQ(resolution_label(a, b), label) << a << " x " << b;
}

}  // namespace
}  // namespace tarnu::resolution
