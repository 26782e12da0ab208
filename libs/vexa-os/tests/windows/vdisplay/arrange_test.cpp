/*
 * Checks two layout helpers. desktop_target turns an anchored layout position into integer desktop
 * coordinates for a name. place_sources writes target coordinates into the source modes of a
 * display configuration, matching each active path to a target by the GDI name a callback gives
 * its source. The path and mode builders below fill just the source id, mode index, active flag
 * and mode type.
 */
#include "windows/vdisplay/arrange.h"

#include <gtest/gtest.h>

namespace vexa_os::windows::vdisplay {
namespace {

TEST(Arrange, DesktopTargetsFromLayoutPositions) {
  struct Case {
    AnchoredPosition position;
    std::uint32_t primary_width;
    std::int32_t x, y;
  };
  // Half the primary width is added to x and y is kept: -960 + 1920 / 2 = 0. Results round half
  // away from zero, clamp to the int32 range, and a NaN becomes 0.
  const Case cases[] = {
      {{2, -960, -1080}, 1920, 0, -1080},
      {{2, -959, -1080}, 1920, 1, -1080},
      {{2, 1280.5, 0}, 2561, 2561, 0},       // 1280.5 + 1280.5
      {{2, -960.5, -0.5}, 1920, -1, -1},     // halves go away from zero
      {{2, 3e10, -3e10}, 1920, 2147483647, -2147483647 - 1},
      {{2, std::nan(""), 10.4}, 1920, 0, 10},
  };
  for (const auto& c : cases) {
    const auto target = desktop_target(u"D", c.position, c.primary_width);
    EXPECT_EQ(target.x, c.x) << c.position.x;
    EXPECT_EQ(target.y, c.y) << c.position.y;
  }
}

facade::PathInfo path(std::uint32_t source, std::uint32_t mode_index) {
  facade::PathInfo info;
  info.source_info.id = source;
  info.source_info.mode_info_idx = mode_index;
  info.flags = facade::kPathActive;
  return info;
}

facade::ModeInfo mode(std::uint32_t type) {
  facade::ModeInfo info;
  info.info_type = type;
  return info;
}

TEST(Arrange, PlacesSourcesByGdiName) {
  facade::DisplayConfig config;
  // Source 2 points at mode 9, past the end of modes, and source 3 at a target-type mode, so
  // neither S2 nor S3 gets placed.
  config.paths = {path(0, 0), path(1, 2), path(2, 9), path(3, 1), path(4, 4)};
  config.modes = {mode(facade::kModeInfoTypeSource), mode(facade::kModeInfoTypeTarget),
                  mode(facade::kModeInfoTypeSource), mode(facade::kModeInfoTypeTarget),
                  mode(facade::kModeInfoTypeSource)};
  // S1 is listed twice, and only its first target counts.
  const std::vector<ArrangeTarget> targets = {{u"S1", 1920, 0}, {u"S2", 5, 5}, {u"S3", 7, 7},
                                              {u"S1", 99, 99}};
  const auto name = [](const facade::PathInfo& p) -> std::optional<std::u16string> {
    if (p.source_info.id == 4) return std::nullopt;  // Windows did not tell its name
    return u"S" + std::u16string(1, static_cast<char16_t>(u'0' + p.source_info.id));
  };
  EXPECT_TRUE(place_sources(config, targets, name));
  EXPECT_EQ(config.modes[0].source_mode.position, (facade::PointL{0, 0}));     // S0: no target
  EXPECT_EQ(config.modes[2].source_mode.position, (facade::PointL{1920, 0}));  // first S1 target
  EXPECT_EQ(config.modes[1].source_mode.position, (facade::PointL{0, 0}));     // a target mode
  EXPECT_EQ(config.modes[4].source_mode.position, (facade::PointL{0, 0}));     // name unknown

  facade::DisplayConfig untouched = config;
  // When no target is named like any source, the call returns false.
  EXPECT_FALSE(place_sources(untouched, {{u"S9", 1, 1}}, name));
}

}  // namespace
}  // namespace vexa_os::windows::vdisplay
