/*
 * Tests PhysicalModes, which switches a physical display to the mode choose_mode picks for a
 * request. It writes a marker file before it changes anything and remembers which displays it
 * changed. restore_physical_modes puts those displays back to their registry mode and deletes the
 * marker. prepare_host_process resets every physical display when a marker is left over from an
 * earlier process, skipping virtual monitors this process's VdaChannel knows. It also records a
 * GPU preference and per-monitor DPI awareness. Each test starts with a second display of six
 * modes to the right of the primary.
 */
#include "windows/physical/physical_modes.h"

#include <fstream>

#include <gtest/gtest.h>

#include "emulated_pc.h"
#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"
#include "windows/physical/prepare.h"
#include "windows/vdisplay/vda_channel.h"
#include "windows/vdisplay/vda_virtual_displays.h"
#include "windows/wide_text.h"

namespace vexa_os::windows::physical {
namespace {

using namespace std::chrono_literals;
using emulated::Call;

constexpr std::u16string_view kWide = uR"(\\.\DISPLAY2)";

facade::DevMode mode(std::uint32_t w, std::uint32_t h, std::uint32_t hz) {
  facade::DevMode m;
  m.fields = facade::kDmBitsPerPel | facade::kDmPelsWidth | facade::kDmPelsHeight |
             facade::kDmDisplayFrequency;
  m.bits_per_pel = 32;
  m.pels_width = w;
  m.pels_height = h;
  m.display_frequency = hz;
  return m;
}

// The standard PC with a second physical display, 2560x1440 at 60 Hz, to its right.
class PhysicalModesTest : public ::testing::Test {
 protected:
  // The DPI parameter lets ScaledPhysicalModesTest reuse this setup at 150 %.
  explicit PhysicalModesTest(std::uint32_t dpi = 96) {
    auto& system = pc.machine.displays();
    system.add_monitor(0, 20,
                       {.device_path = u"\\\\?\\DISPLAY#DEL0001#1&1&0&UID20#{x}",
                        .modes = {mode(2560, 1440, 60), mode(1920, 1080, 60), mode(1920, 1080, 144),
                                  mode(1600, 900, 60), mode(1280, 1024, 60), mode(1280, 720, 60)},
                        .registry_mode = mode(2560, 1440, 60),
                        .dpi = dpi});
    system.activate(0, 20, 1, {1920, 0});
  }
  emulated::CallLog& calls() { return pc.machine.calls(); }
  std::uint32_t width_of(std::u16string_view name) {
    return pc.machine.displays().current_mode(name)->pels_width;
  }

  testing::EmulatedPc pc;
  facade::WindowsApi api = pc.machine.api();
  vdisplay::VdaChannel vda{api, {.keep_alive = false}};
  // PhysicalModes is given the VdaChannel so it can tell virtual monitors from physical ones.
  PhysicalModes modes{api, vda};
  // Captures log records so tests can check what was logged, or that nothing was.
  vexa::log::CaptureSink log;
};

TEST_F(PhysicalModesTest, ChangesToTheNearestModeAndWritesTheMarkerFirst) {
  EXPECT_TRUE(modes.set_physical_mode(2, 1920, 1080));
  EXPECT_EQ(width_of(kWide), 1920u);
  // Exactly one mode change is made, on the second display.
  EXPECT_EQ(calls().details(Call::ChangeDisplaySettingsEx),
            std::vector<std::string>{R"(\\.\DISPLAY2 1920x1080@60 0x580000)"});
  EXPECT_TRUE(log.contains("vexa_os::windows::physical", "monitor 2: 1920x1080 pedido, 1920x1080 (true)"));
  // The marker holds "1" while a change is in effect.
  EXPECT_EQ(vexa::read_file(pc.marker()).value_or(""), "1");
  EXPECT_EQ(modes.changed_for_tests(), std::vector<std::u16string>{std::u16string(kWide)});

  // A 5:4 request keeps to the 16:9 modes at 60 Hz.
  EXPECT_TRUE(modes.set_physical_mode(2, 1280, 1024));
  EXPECT_EQ(width_of(kWide), 1280u);
  EXPECT_EQ(pc.machine.displays().current_mode(kWide)->pels_height, 720u);
  // The display is listed once even though it was changed twice.
  EXPECT_EQ(modes.changed_for_tests().size(), 1u);

  modes.restore_physical_modes();
  EXPECT_EQ(width_of(kWide), 2560u);
  EXPECT_EQ(calls().details(Call::ChangeDisplaySettingsEx).back(), R"(\\.\DISPLAY2 registry)");
  // Restoring adds a third call, back to the registry mode.
  EXPECT_EQ(calls().count(Call::ChangeDisplaySettingsEx), 3u);
  EXPECT_FALSE(std::filesystem::exists(pc.marker()));
  EXPECT_TRUE(modes.changed_for_tests().empty());
}

TEST_F(PhysicalModesTest, RefusalsTouchNothing) {
  struct Case {
    const char* what;
    Call failing;
    std::size_t skip;
  };
  // Index 0 of the mode list fails; the current mode cannot be read.
  const Case cases[] = {{"no modes", Call::EnumDisplaySettings, 1},
                        {"no current mode", Call::EnumDisplaySettings, 0}};
  for (const auto& c : cases) {
    // Fails one call after skipping c.skip calls, and the clear afterwards keeps the failure from
    // reaching the next case.
    calls().fail(c.failing, 1, c.skip);
    EXPECT_FALSE(modes.set_physical_mode(2, 1920, 1080)) << c.what;
    calls().clear_failures(c.failing);
  }
  // Display 9 does not exist.
  EXPECT_FALSE(modes.set_physical_mode(9, 1920, 1080));
  EXPECT_EQ(calls().count(Call::ChangeDisplaySettingsEx), 0u);
  EXPECT_FALSE(std::filesystem::exists(pc.marker()));
  // No case changes anything, writes a marker or logs.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(PhysicalModesTest, RefusedChangeKeepsTheMarkerButListsNothing) {
  // The mode change returns -2.
  calls().script_codes(Call::ChangeDisplaySettingsEx, {-2});
  EXPECT_FALSE(modes.set_physical_mode(2, 1920, 1080));
  // The marker was written before the change, so it stays.
  EXPECT_TRUE(std::filesystem::exists(pc.marker()));
  EXPECT_TRUE(log.contains("vexa_os::windows::physical", "monitor 2: 1920x1080 pedido, 1920x1080 (false)"));
  // The display is not listed, so a restore will not try to put it back.
  EXPECT_TRUE(modes.changed_for_tests().empty());
}

TEST_F(PhysicalModesTest, RestoreWithNothingChangedStillDeletesTheMarker) {
  // A leftover marker with no remembered changes.
  ASSERT_TRUE(vexa::write_file_atomic(pc.marker(), "1"));
  modes.restore_physical_modes();
  EXPECT_FALSE(std::filesystem::exists(pc.marker()));
  EXPECT_EQ(calls().count(Call::ChangeDisplaySettingsEx), 0u);
}

TEST_F(PhysicalModesTest, WithoutLocalAppDataNoMarkerIsKept) {
  pc.machine.process().set_environment("LOCALAPPDATA", std::nullopt);
  EXPECT_TRUE(modes.set_physical_mode(2, 1920, 1080));
  // Without LOCALAPPDATA no directory for the marker is created, yet the mode change still
  // succeeds.
  EXPECT_FALSE(std::filesystem::exists(pc.dir.path() / "local"));
  modes.restore_physical_modes();
  // Restore still works from the remembered list alone.
  EXPECT_EQ(width_of(kWide), 2560u);
}

TEST_F(PhysicalModesTest, OurVirtualMonitorIsNotAPhysicalDisplay) {
  pc.machine.sudovda().install();
  pc.machine.sudovda().set_appear_delay(0ms);
  vdisplay::VdaVirtualDisplays virtual_displays(api, nullptr, vda);
  const auto added = virtual_displays.add_virtual_monitor(1920, 1080, 60, "Vexaro 1");
  ASSERT_TRUE(added) << added.error();
  // Clears the calls made while adding the monitor, so the count covers only set_physical_mode.
  calls().clear();
  EXPECT_FALSE(modes.set_physical_mode(added->id, 1280, 720));
  EXPECT_EQ(calls().count(Call::ChangeDisplaySettingsEx), 0u);
  EXPECT_FALSE(std::filesystem::exists(pc.marker()));
}

class ScaledPhysicalModesTest : public PhysicalModesTest {
 protected:
  // 144 DPI is 150 % scale.
  ScaledPhysicalModesTest() : PhysicalModesTest(144) {}
};

TEST_F(ScaledPhysicalModesTest, LogicalSizeIsScaled) {
  EXPECT_TRUE(modes.set_physical_mode(2, 1280, 720));
  // The 1280 × 720 request is taken as a logical size and scaled by 1.5 to 1920 × 1080 pixels,
  // which the log also shows.
  EXPECT_EQ(width_of(kWide), 1920u);
  EXPECT_TRUE(log.contains("vexa_os::windows::physical", "monitor 2: 1920x1080 pedido, 1920x1080 (true)"));
}

TEST_F(PhysicalModesTest, MarkerLeftBehindResetsEveryPhysicalDisplayAtTheNextStart) {
  pc.machine.sudovda().install();
  pc.machine.sudovda().set_appear_delay(0ms);
  vdisplay::VdaVirtualDisplays virtual_displays(api, nullptr, vda);
  ASSERT_TRUE(virtual_displays.add_virtual_monitor(1920, 1080, 60, "Vexaro 1"));
  ASSERT_TRUE(modes.set_physical_mode(2, 1920, 1080));
  ASSERT_TRUE(std::filesystem::exists(pc.marker()));

  // The process ends without a restore; the next one starts on the same machine.
  vdisplay::VdaChannel next_vda(api, {.keep_alive = false});
  calls().clear();
  // next_vda does not know the virtual monitor, so DISPLAY5 is reset along with both physical
  // displays, and the marker is then removed.
  prepare_host_process(api, next_vda);
  EXPECT_EQ(calls().details(Call::ChangeDisplaySettingsEx),
            (std::vector<std::string>{R"(\\.\DISPLAY1 registry)", R"(\\.\DISPLAY2 registry)",
                                      R"(\\.\DISPLAY5 registry)"}));
  EXPECT_EQ(width_of(kWide), 2560u);
  EXPECT_FALSE(std::filesystem::exists(pc.marker()));

  // The same start in this process leaves its own virtual monitor alone.
  ASSERT_TRUE(modes.set_physical_mode(2, 1920, 1080));
  calls().clear();
  // With this process's own channel the virtual monitor is skipped.
  prepare_host_process(api, vda);
  EXPECT_EQ(calls().details(Call::ChangeDisplaySettingsEx),
            (std::vector<std::string>{R"(\\.\DISPLAY1 registry)", R"(\\.\DISPLAY2 registry)"}));

  calls().clear();
  prepare_host_process(api, vda);
  // The first reset deleted the marker, so this start changes nothing.
  EXPECT_EQ(calls().count(Call::ChangeDisplaySettingsEx), 0u);
}

TEST_F(PhysicalModesTest, GpuPreferenceIsRecordedOnceAndNeverChanged) {
  constexpr std::u16string_view kKey = u"Software\\Microsoft\\DirectX\\UserGpuPreferences";
  const std::u16string exe = u"C:\\Program Files\\Vexaro\\vexaro.exe";
  pc.machine.process().set_module_file_name(exe);
  prepare_host_process(api, vda);
  const auto value = pc.machine.registry().value(kKey, exe);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, facade::kRegSz);
  // 17 UTF-16 units, including the terminating NUL, take 34 bytes.
  ASSERT_EQ(value->data.size(), 34u);
  std::u16string text;
  // Rebuilds each UTF-16 unit from two little-endian bytes.
  for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
    text.push_back(static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8)));
  }
  EXPECT_EQ(text, std::u16string(u"GpuPreference=1;") + u'\0');
  EXPECT_TRUE(pc.machine.process().per_monitor_dpi_aware());

  pc.machine.registry().set(kKey, exe, {facade::kRegSz, {'x', 0}});
  prepare_host_process(api, vda);
  // An existing value is left as it is.
  EXPECT_EQ(pc.machine.registry().value(kKey, exe)->data, (std::vector<std::uint8_t>{'x', 0}));

  // Failures are ignored: no executable path, or no key.
  testing::EmulatedPc other;
  auto other_api = other.machine.api();
  vdisplay::VdaChannel other_vda(other_api, {.keep_alive = false});
  other.machine.calls().fail(Call::RegCreateKey);
  other.machine.calls().fail(Call::SetProcessDpiAwarenessContext);
  prepare_host_process(other_api, other_vda);
  // With the key creation failing, no value is written and prepare_host_process carries on.
  EXPECT_EQ(other.machine.calls().count(Call::RegSetValue), 0u);
}

}  // namespace
}  // namespace vexa_os::windows::physical
