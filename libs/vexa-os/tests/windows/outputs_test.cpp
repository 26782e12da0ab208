/*
 * Tests output enumeration and the display list built from it on the emulated PC. display_id takes
 * the number after the \\.\DISPLAY prefix, or falls back to an id made from the adapter and output
 * indices. displays() adds a name, refresh rate, primary flag and DPI-scaled logical size to each
 * output. Detached outputs and failing DXGI, DPI or settings calls shorten the list or fall back
 * to defaults, and the calls still return a result.
 */
#include "windows/outputs.h"

#include <gtest/gtest.h>

#include "emulated_pc.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_os/windows/windows_layer.h"
#include "windows/vdisplay/vda_channel.h"
#include "windows/wide_text.h"

namespace vexa_os::windows {
namespace {

using emulated::Call;
using emulated::Machine;
using emulated::MonitorSpec;

TEST(DisplayId, ParsesTheDisplayNumberOrFallsBack) {
  struct Case {
    std::u16string name;
    std::uint32_t id;
  };
  // 65795 is 0x10103, the same value as fallback_display_id(1, 2) checked below.
  const std::uint32_t fallback = 65795;  // adapter 1, output 2
  // The number is accepted in 1..65535, with an optional leading plus. Zero, larger values, a
  // minus sign, no digits, trailing characters and a lowercase prefix all fall back. Text after a
  // NUL is ignored.
  const Case cases[] = {
      {uR"(\\.\DISPLAY3)", 3},
      {uR"(\\.\DISPLAY+7)", 7},
      {uR"(\\.\DISPLAY65535)", 65535},
      {uR"(\\.\DISPLAY0)", fallback},
      {uR"(\\.\DISPLAY65536)", fallback},
      {uR"(\\.\DISPLAY70000)", fallback},
      {uR"(\\.\DISPLAY99999999999)", fallback},
      {uR"(\\.\DISPLAY-7)", fallback},
      {uR"(\\.\DISPLAY)", fallback},
      {uR"(\\.\DISPLAY+)", fallback},
      {uR"(\\.\DISPLAY3a)", fallback},
      {uR"(\\.\display3)", fallback},
      {std::u16string(uR"(\\.\DISPLAY4)") + u'\0' + u"junk", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_id(c.name, 1, 2), c.id) << utf16_to_utf8(c.name);
  }
  EXPECT_EQ(fallback_display_id(1, 2), 0x10000u | 0x100u | 3u);
}

facade::DevMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t hz) {
  facade::DevMode m;
  m.fields = facade::kDmPelsWidth | facade::kDmPelsHeight | facade::kDmDisplayFrequency;
  m.pels_width = w;
  m.pels_height = h;
  m.display_frequency = hz;
  return m;
}

MonitorSpec monitor(std::uint32_t w, std::uint32_t h, std::uint32_t hz, std::uint32_t dpi) {
  return MonitorSpec{.device_path = u"\\\\?\\DISPLAY#ACR0001#1&1&0&UID9#{x}",
                     .modes = {mode(w, h, hz)},
                     .registry_mode = mode(w, h, hz),
                     .dpi = dpi};
}

class OutputsTest : public ::testing::Test {
 protected:
  testing::EmulatedPc pc;
  facade::WindowsApi api = pc.machine.api();
  // keep_alive is off in these tests.
  vdisplay::VdaChannel vda{api, {.keep_alive = false}};
};

TEST_F(OutputsTest, StandardPcHasOnePrimaryDisplay) {
  const auto list = displays(api.display, vda);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (DisplayInfo{.id = 1,
                                  .name = "Display 1",
                                  .width = 1920,
                                  .height = 1080,
                                  .refresh_hz = 60,
                                  .kind = 0,
                                  .primary = true,
                                  .x = 0,
                                  .y = 0,
                                  .logical_width = 1920,
                                  .logical_height = 1080}));
  // The standard emulated PC has one 1920 × 1080 primary display at 60 Hz and 100 % scale.
  EXPECT_EQ(count_physical_displays(api.display, vda), 1u);
}

TEST_F(OutputsTest, DetachedOutputIsLeftOutButCountsItsIndex) {
  auto& displays_ = pc.machine.displays();
  displays_.add_detached_output(0, 1);
  displays_.add_monitor(0, 20, monitor(1280, 1024, 75, 96));
  displays_.activate(0, 20, 2, {1920, 0});
  // Renaming the source to \\.\DISPLAY0 makes its number unparsable, so this output gets a
  // fallback id.
  displays_.rename_source(0, 2, uR"(\\.\DISPLAY0)");
  const auto outputs = enumerate_outputs(api.display);
  ASSERT_EQ(outputs.size(), 2u);
  // The detached output at index 1 is skipped, but the listed one keeps its own index, 2.
  EXPECT_EQ(outputs[1].output_index, 2u);
  EXPECT_EQ(outputs[1].id, fallback_display_id(0, 2));
  const auto list = displays(api.display, vda);
  ASSERT_EQ(list.size(), 2u);
  // The listed name is still "Display 2" although the id fell back.
  EXPECT_EQ(list[1].name, "Display 2");
  EXPECT_EQ(list[1].refresh_hz, 75);
  EXPECT_FALSE(list[1].primary);
}

TEST_F(OutputsTest, LogicalSizeFollowsTheScale) {
  struct Case {
    std::uint32_t width, height, dpi;
    std::uint32_t logical_width, logical_height;
  };
  // Logical size is the pixel size × 96 / DPI, rounded: 3840 × 96 / 144 = 2560, and 768 × 96 / 120
  // = 614.4, which gives 614.
  const Case cases[] = {
      {3840, 2160, 144, 2560, 1440},
      {1366, 768, 120, 1093, 614},  // 1092.8 rounds up
      {1920, 1080, 0, 1920, 1080},  // a DPI of 0 counts as 100 %
  };
  for (const auto& c : cases) {
    // Each case uses a fresh emulated PC so that only the added monitor's DPI varies.
    testing::EmulatedPc other;
    auto other_api = other.machine.api();
    vdisplay::VdaChannel other_vda{other_api, {.keep_alive = false}};
    other.machine.displays().add_monitor(0, 20, monitor(c.width, c.height, 60, c.dpi));
    other.machine.displays().activate(0, 20, 1, {1920, 0});
    const auto list = displays(other_api.display, other_vda);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].logical_width, c.logical_width) << c.width;
    EXPECT_EQ(list[1].logical_height, c.logical_height) << c.width;
  }
}

TEST_F(OutputsTest, FailedDpiAndSettingsFallBack) {
  pc.machine.calls().fail(Call::GetDpiForMonitor);
  pc.machine.calls().fail(Call::EnumDisplaySettings);
  pc.machine.displays().add_monitor(0, 20, monitor(3840, 2160, 1, 144));
  pc.machine.displays().activate(0, 20, 1, {-3840, 0});
  const auto list = displays(api.display, vda);
  ASSERT_EQ(list.size(), 2u);
  // Per the comments below, the primary falls back to scale 1.0 and 60 Hz, while the added display
  // still reports 144 DPI.
  EXPECT_EQ(list[0].logical_width, 1920u);  // scale 1.0
  EXPECT_EQ(list[0].refresh_hz, 60);        // settings unreadable
  EXPECT_EQ(list[1].refresh_hz, 60);        // frequency 1 is the hardware default
  EXPECT_EQ(list[1].logical_width, 2560u);
  EXPECT_TRUE(list[0].primary);
  EXPECT_FALSE(list[1].primary);
}

TEST_F(OutputsTest, DxgiFailuresShortenTheList) {
  pc.machine.displays().add_adapter({0x77, 0}, 2);
  pc.machine.displays().add_monitor(1, 30, monitor(1280, 720, 60, 96));
  pc.machine.displays().activate(1, 30, 0, {1920, 0});
  ASSERT_EQ(enumerate_outputs(api.display).size(), 2u);

  pc.machine.calls().fail(Call::CreateDxgiFactory1);
  // Without a DXGI factory no outputs are enumerated.
  EXPECT_TRUE(enumerate_outputs(api.display).empty());
  // count_physical_displays still finds both displays, so it does not depend on the DXGI walk.
  EXPECT_EQ(count_physical_displays(api.display, vda), 2u);

  // Fails once after skipping one call, which makes the second EnumAdapters1 fail.
  pc.machine.calls().fail(Call::EnumAdapters1, 1, 1);  // the second adapter
  EXPECT_EQ(enumerate_outputs(api.display).size(), 1u);

  pc.machine.calls().fail(Call::EnumOutputs);  // first adapter's walk ends, the next is tried
  const auto outputs = enumerate_outputs(api.display);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].adapter_index, 1u);
  EXPECT_EQ(outputs[0].id, 5u);  // the second adapter's sources follow the first's four

  pc.machine.calls().fail(Call::GetDesc);
  // A failed GetDesc drops an output, leaving one.
  EXPECT_EQ(enumerate_outputs(api.display).size(), 1u);
}

}  // namespace
}  // namespace vexa_os::windows
