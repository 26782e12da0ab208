/*
 * Tests choose_mode, which returns the index of the listed mode that best fits a requested size,
 * or nullopt. As the cases show, a mode must have the current refresh rate and an aspect ratio
 * within 2 % of the current mode's. Among those, the width nearest on a log scale wins, and ties
 * go to the mode listed first. Bits per pixel do not decide.
 */
#include "windows/physical/mode_choice.h"

#include <vector>

#include <gtest/gtest.h>

namespace vexa_os::windows::physical {
namespace {

facade::DevMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t hz, std::uint32_t bpp = 32) {
  facade::DevMode m;
  m.pels_width = w;
  m.pels_height = h;
  m.display_frequency = hz;
  m.bits_per_pel = bpp;
  return m;
}

TEST(ModeChoice, Table) {
  const std::vector<facade::DevMode> modes = {
      mode(2560, 1440, 60), mode(1920, 1080, 60), mode(1600, 900, 60), mode(1280, 720, 60),
      mode(1280, 1024, 60), mode(1920, 1080, 144), mode(1024, 768, 60), mode(1920, 1080, 60, 16),
  };
  struct Case {
    const char* what;
    facade::DevMode current;
    std::uint32_t width, height;
    std::optional<std::size_t> chosen;
  };
  // With 1800 wide, ln(1920 / 1800) = 0.065 is less than ln(1800 / 1600) = 0.118, so 1920 × 1080
  // wins. A request of 0 is scored as width 1, so the smallest 16:9 width, 1280 × 720, wins. At
  // 144 Hz only index 5 qualifies. Under a 4:3 current mode only 1024 × 768 qualifies, since 1280
  // × 1024 is 1.25 against 1.33.
  const Case cases[] = {
      {"exact", mode(2560, 1440, 60), 1920, 1080, 1},
      {"5:4 asks only 16:9 modes, nearest width", mode(2560, 1440, 60), 1280, 1024, 3},
      {"between two widths, the nearer on a log scale", mode(2560, 1440, 60), 1800, 1000, 1},
      {"width 0 is scored against 1", mode(2560, 1440, 60), 0, 0, 3},
      {"the refresh rate must match", mode(1920, 1080, 144), 1280, 720, 5},
      {"no mode at 75 Hz", mode(2560, 1440, 75), 1920, 1080, std::nullopt},
      {"4:3 current aspect", mode(1024, 768, 60), 1280, 960, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_mode(c.current, modes, c.width, c.height), c.chosen) << c.what;
  }
}

TEST(ModeChoice, FirstListedWinsATie) {
  const std::vector<facade::DevMode> modes = {mode(1920, 1080, 60, 16), mode(1920, 1080, 60, 32)};
  // Both modes score the same, so the first one listed wins even though it is the 16-bit mode.
  EXPECT_EQ(choose_mode(mode(1920, 1080, 60), modes, 1920, 1080), 0u);
}

TEST(ModeChoice, AspectWithinTwoPercent) {
  // 1366x768 is 1.7786, within 2 % of 16:9; 1280x800 (1.6) is not.
  const std::vector<facade::DevMode> modes = {mode(1280, 800, 60), mode(1366, 768, 60)};
  EXPECT_EQ(choose_mode(mode(1920, 1080, 60), modes, 1280, 800), 1u);
  // An empty list gives nullopt.
  EXPECT_EQ(choose_mode(mode(1920, 1080, 60), {}, 1280, 800), std::nullopt);
}

}  // namespace
}  // namespace vexa_os::windows::physical
