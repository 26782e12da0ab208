/*
 * Drives VdaVirtualDisplays on an emulated PC whose driver is installed and shows new monitors at
 * once. Adding a monitor pins the render adapter and asks the driver for it. It then checks every
 * 50 ms that Windows gave the monitor a desktop of its own, repairing the display configuration at
 * once and then each second. After 10 s without success it removes the monitor. Further tests
 * cover removal moving windows back, mode changes scaled by the monitor's DPI, and arranging
 * displays from placements.
 */
#include "windows/vdisplay/vda_virtual_displays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulated_pc.h"
#include "vexa/base/log.h"
#include "windows/outputs.h"
#include "windows/vdisplay/requests.h"
#include "windows/vdisplay/vda_channel.h"

namespace vexa_os::windows::vdisplay {
namespace {

using namespace std::chrono_literals;
using emulated::Call;
using emulated::NewMonitorPlacement;

constexpr std::string_view kLog = "vexa_os::windows::vdisplay";
// The driver's first monitor: its adapter's sources are named after the graphics card's four.
constexpr std::u16string_view kMonitor = uR"(\\.\DISPLAY5)";

class VirtualDisplaysTest : public ::testing::Test {
 protected:
  // An appear delay of 0 ms makes a new monitor show up on the first check. Tests then change the
  // placement Windows gives it.
  VirtualDisplaysTest() {
    pc.machine.sudovda().install();
    pc.machine.sudovda().set_appear_delay(0ms);
  }

  emulated::CallLog& calls() { return pc.machine.calls(); }
  emulated::DisplaySystem& system() { return pc.machine.displays(); }
  vexa::Result<AddedMonitor> add(std::uint16_t width = 1920, std::uint16_t height = 1080,
                                 std::uint8_t refresh = 60) {
    // Defaults to 1920x1080 at 60 Hz under one fixed name.
    return displays.add_virtual_monitor(width, height, refresh, "Vexaro 1");
  }
  std::vector<facade::Guid> driver_monitors() { return pc.machine.sudovda().monitors(); }
  // This module's lines about one monitor, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Keeps only this module's lines that begin with the per-monitor prefix.
    for (const auto& record : log.records())
      if (record.target == kLog && record.message.starts_with("monitor virtual"))
        out.push_back(record.message);
    return out;
  }

  testing::EmulatedPc pc;
  facade::WindowsApi api = pc.machine.api();
  // Keep-alive is off, so no background thread pings during a test.
  VdaChannel vda{api, {.keep_alive = false}};
  VdaVirtualDisplays displays{api, nullptr, vda};
  vexa::log::CaptureSink log;
};

TEST_F(VirtualDisplaysTest, WithoutTheDriverNothingIsAdded) {
  pc.machine.sudovda().uninstall();
  const auto added = add();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "el driver de monitores virtuales no está instalado");
  // The add fails before any request reaches the driver.
  EXPECT_EQ(calls().count(Call::IoctlAddMonitor), 0u);
}

TEST_F(VirtualDisplaysTest, MonitorPlacedAtOnceNeedsNoRepair) {
  const auto added = add();
  ASSERT_TRUE(added) << added.error();
  // The id is the N of the monitor's GDI name, DISPLAY5 here.
  EXPECT_EQ(*added, (AddedMonitor{.id = 5, .owned = false}));
  EXPECT_EQ(calls().count(Call::IoctlSetRenderAdapter), 1u);
  EXPECT_EQ(pc.machine.sudovda().render_adapter(), emulated::Machine::kGpuLuid);
  // Pinning the render adapter waits 500 ms on the emulated clock. The monitor was on its desktop
  // at the first check, so nothing else slept.
  EXPECT_EQ(pc.clock.slept(), 500ms);
  // Placed at once, so there is no configuration repair and no mode reset.
  EXPECT_EQ(calls().count(Call::SetDisplayConfig), 0u);
  EXPECT_EQ(calls().count(Call::ChangeDisplaySettingsEx), 0u);
  EXPECT_TRUE(log.contains(kLog, "monitor virtual 1920x1080 en el escritorio en 0 ms"));
  EXPECT_EQ(calls().details(Call::IoctlAddMonitor), std::vector<std::string>{"1920x1080@60"});
  // The first add puts monitor number 1 in the GUID.
  EXPECT_EQ(driver_monitors(), std::vector<facade::Guid>{monitor_guid(1)});

  const auto list = windows::displays(api.display, vda);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "Vexaro 1");
  EXPECT_EQ(list[1].kind, 1);
  // It sits beside the 1920-wide PC display, so x is 1920.
  EXPECT_EQ(list[1].x, 1920);
  // Virtual monitors are not counted as physical.
  EXPECT_EQ(count_physical_displays(api.display, vda), 1u);

  // The render adapter stays pinned: the next add neither asks again nor waits.
  const auto second = displays.add_virtual_monitor(1280, 720, 0, "Vexaro 2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, 6u);
  EXPECT_EQ(calls().count(Call::IoctlSetRenderAdapter), 1u);
  EXPECT_EQ(pc.clock.slept(), 500ms);
  // Refresh 0 is sent as 1.
  EXPECT_EQ(calls().details(Call::IoctlAddMonitor).back(), "1280x720@1");
}

TEST_F(VirtualDisplaysTest, RenderAdapterIsLeftAloneOnlyForExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    std::size_t requests;
  };
  // Only the exact value 0 skips the render request; 00, 1 and an unset variable each send one.
  const Case cases[] = {{"0", 0}, {"00", 1}, {"1", 1}, {std::nullopt, 1}};
  for (const auto& c : cases) {
    // A fresh PC per case keeps call counts and the pinned flag from carrying over.
    testing::EmulatedPc other;
    other.machine.sudovda().install();
    other.machine.sudovda().set_appear_delay(0ms);
    other.machine.process().set_environment("VEXA_VDA_RENDER", c.value);
    auto other_api = other.machine.api();
    VdaChannel other_vda(other_api, {.keep_alive = false});
    VdaVirtualDisplays other_displays(other_api, nullptr, other_vda);
    ASSERT_TRUE(other_displays.add_virtual_monitor(1920, 1080, 60, "Vexaro 1"));
    EXPECT_EQ(other.machine.calls().count(Call::IoctlSetRenderAdapter), c.requests)
        << c.value.value_or("(unset)");
  }
}

TEST_F(VirtualDisplaysTest, FailedRenderRequestIsTriedAgainNextTime) {
  calls().fail(Call::IoctlSetRenderAdapter);
  ASSERT_TRUE(add());
  // A failed render request is not waited for and leaves the adapter unpinned. The next add asks
  // again and then waits 500 ms.
  EXPECT_EQ(pc.clock.slept(), 0ms);
  ASSERT_TRUE(add());
  EXPECT_EQ(calls().count(Call::IoctlSetRenderAdapter), 2u);
  EXPECT_EQ(pc.clock.slept(), 500ms);
}

TEST_F(VirtualDisplaysTest, RefusedAddStillUsesUpItsNumber) {
  calls().fail(Call::IoctlAddMonitor);
  const auto refused = add();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "el driver no creó el monitor 1920x1080");
  // The refused monitor is not kept in the device's list.
  EXPECT_TRUE(vda.open_vda_device()->monitors.empty());
  ASSERT_TRUE(add());
  // The refused add used up number 1, so the next GUID carries 2.
  EXPECT_EQ(driver_monitors(), std::vector<facade::Guid>{monitor_guid(2)});
}

struct CopyCase {
  const char* name;
  NewMonitorPlacement placement;
  std::uint32_t source;  // the free source the repair gives the copy
  std::u16string_view gdi_name;  // that source's, whose N is the display's id
};

class CopyRepairTest : public VirtualDisplaysTest,
                       public ::testing::WithParamInterface<CopyCase> {};

// Windows shows the second monitor as a copy of another display, then takes the repair: the
// monitor ends on a source of its own beside the others, and only the PC's display is primary.
TEST_P(CopyRepairTest, ACopyGetsASourceOfItsOwnBesideTheOthers) {
  // The first monitor lands on its own source before the placement changes.
  ASSERT_TRUE(add());
  system().set_new_monitor_placement(GetParam().placement);

  const auto added = displays.add_virtual_monitor(1280, 720, 60, "Vexaro 2");
  ASSERT_TRUE(added) << added.error();
  // Source 1 gives DISPLAY6 and id 6; source 2 gives DISPLAY7 and id 7.
  EXPECT_EQ(added->id, 5 + GetParam().source);
  EXPECT_EQ(calls().details(Call::SetDisplayConfig), std::vector<std::string>{"0x4A0 3"});
  EXPECT_TRUE(log.contains(kLog, fmt::format("monitor virtual 1280x720: Windows aceptó darle el "
                                             "origen {}",
                                             GetParam().source)));
  EXPECT_TRUE(log.contains(kLog,
                           "monitor virtual 1280x720: Windows lo dejó apagado o duplicando la "
                           "principal; ahora tiene su escritorio"));
  // Found on its desktop at the first check after the repair, 50 ms in.
  EXPECT_TRUE(log.contains(kLog, "monitor virtual 1280x720 en el escritorio en 50 ms"));
  // Driver target 257, the first monitor, keeps DISPLAY5. Target 258, the new one, has only the
  // repaired source.
  EXPECT_EQ(system().sources_of(257), std::vector<std::u16string>{std::u16string(kMonitor)});
  EXPECT_EQ(system().sources_of(258),
            std::vector<std::u16string>{std::u16string(GetParam().gdi_name)});

  const auto list = windows::displays(api.display, vda);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].name, "Vexaro 2");
  // It sits right of the PC display and the first monitor: 1920 + 1920 = 3840.
  EXPECT_EQ(list[2].x, 3840);
  EXPECT_EQ(list[2].y, 0);
  // After the repair only the PC's display is primary, including in the case where the copy sat at
  // the primary's origin.
  EXPECT_TRUE(list[0].primary);
  EXPECT_FALSE(list[1].primary);
  EXPECT_FALSE(list[2].primary);
}

INSTANTIATE_TEST_SUITE_P(
    Placements, CopyRepairTest,
    ::testing::Values(
        // Both paths on the driver's adapter share the first monitor's source.
        CopyCase{"CopyOfADisplayOfItsAdapter", NewMonitorPlacement::CopyOfAdapterDisplay, 1,
                 uR"(\\.\DISPLAY6)"},
        // Across adapters the copy has a source of its own at the primary's origin, which shows
        // the copy; the repair takes the next free one.
        CopyCase{"CopyOfThePrimary", NewMonitorPlacement::ClonePrimary, 2, uR"(\\.\DISPLAY7)"}),
    [](const ::testing::TestParamInfo<CopyCase>& c) { return std::string(c.param.name); });

// The workspace's six monitors beside the PC's display: each on a source of the driver's adapter,
// all listed by DXGI with the graphics card that renders them.
TEST_F(VirtualDisplaysTest, SixMonitorsEachHaveADesktopOfTheirOwn) {
  // Ids 5 to 10 follow the GDI numbers of the driver's sources, and none of the monitors needs a
  // repair.
  for (int i = 1; i <= 6; ++i) {
    const auto added = displays.add_virtual_monitor(1280, 720, 60, fmt::format("Vexaro {}", i));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->id, static_cast<std::uint32_t>(4 + i));
  }
  EXPECT_EQ(calls().count(Call::SetDisplayConfig), 0u);
  const auto outputs = enumerate_outputs(api.display);
  ASSERT_EQ(outputs.size(), 7u);
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].adapter_index, 0u);
    // Each 1280-wide monitor sits right of the last; for example, the third output is at 1920 +
    // 1280 = 3200.
    EXPECT_EQ(outputs[i].x, static_cast<std::int32_t>(1920 + 1280 * (i - 1)));
    EXPECT_EQ(outputs[i].width, 1280u);
  }
  EXPECT_EQ(count_physical_displays(api.display, vda), 1u);
  // Seven displays are present, so room_for(7) is false and room_for(8) true, as in
  // RoomCountsEveryDisplay.
  EXPECT_FALSE(displays.room_for(7));
  EXPECT_TRUE(displays.room_for(8));
}

TEST_F(VirtualDisplaysTest, MonitorLeftOffIsTurnedOnWithAFreeSource) {
  system().set_new_monitor_placement(NewMonitorPlacement::Inactive);
  ASSERT_TRUE(add());
  EXPECT_EQ(calls().details(Call::SetDisplayConfig), std::vector<std::string>{"0x4A0 2"});
  // The repair gives the inactive monitor a free source right of the PC display.
  EXPECT_EQ(system().origin(kMonitor), (facade::PointL{1920, 0}));
  // What Windows accepted, then that the monitor has its desktop, once the check saw it.
  const auto said = lines();
  // Exactly three per-monitor lines, in this order.
  ASSERT_EQ(said.size(), 3u);
  EXPECT_TRUE(said[0].starts_with("monitor virtual 1920x1080: Windows aceptó darle el origen "))
      << said[0];
  EXPECT_EQ(said[1],
            "monitor virtual 1920x1080: Windows lo dejó apagado o duplicando la principal; ahora "
            "tiene su escritorio");
  EXPECT_EQ(said[2], "monitor virtual 1920x1080 en el escritorio en 50 ms");
}

TEST_F(VirtualDisplaysTest, RefusedConfigurationExtendsTheDesktopInTheSamePass) {
  system().set_new_monitor_placement(NewMonitorPlacement::RefuseSupplied);
  ASSERT_TRUE(add());
  // The supplied configuration is refused, and the extend request follows in the same pass.
  EXPECT_EQ(calls().details(Call::SetDisplayConfig),
            (std::vector<std::string>{"0x4A0 2", "0x84 0"}));
  EXPECT_TRUE(log.contains(kLog,
                           "monitor virtual: Windows no aceptó darle el origen 0 (87); se extiende "
                           "el escritorio"));
}

TEST_F(VirtualDisplaysTest, RefusedExtendIsLoggedAndTheWaitGoesOn) {
  system().set_new_monitor_placement(NewMonitorPlacement::RefuseSupplied);
  // The first pass's two calls return 87 and then 31, so both the supplied configuration and the
  // extend fail.
  calls().script_codes(Call::SetDisplayConfig, {87, 31});
  ASSERT_TRUE(add());
  EXPECT_TRUE(log.contains(kLog,
                           "no se pudo extender el escritorio al monitor virtual (SetDisplayConfig "
                           "31)"));
  // The second repair, a second later, extends.
  EXPECT_EQ(calls().count(Call::SetDisplayConfig), 4u);
}

TEST_F(VirtualDisplaysTest, GivesUpAfterTenSecondsAndRemovesTheMonitor) {
  system().set_new_monitor_placement(NewMonitorPlacement::Never);
  const vexa::Instant before = pc.clock.now();
  const auto added = add();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "Windows no puso el monitor nuevo en el escritorio");
  // 500 ms for the render adapter, then checks every 50 ms until more than 10 s have passed.
  EXPECT_EQ(pc.clock.now() - before, 500ms + 10050ms);
  // A repair at once and one a second: 11 passes, each refused and then extended.
  EXPECT_EQ(calls().count(Call::SetDisplayConfig), 22u);
  EXPECT_TRUE(log.contains(kLog,
                           "monitor virtual 1920x1080: el driver lo creó (salida 257) y Windows no "
                           "le dio su escritorio"));
  // Windows took every extension, and the monitor never had a desktop: no line says it had.
  const auto said = lines();
  EXPECT_EQ(std::count(said.begin(), said.end(),
                       "monitor virtual 1920x1080: Windows aceptó extender el escritorio"),
            11);
  for (const auto& line : said) EXPECT_EQ(line.find("ahora tiene su escritorio"), std::string::npos) << line;
  // Giving up removes the monitor from the driver and from the device's list with one remove
  // request.
  EXPECT_TRUE(driver_monitors().empty());
  EXPECT_TRUE(vda.open_vda_device()->monitors.empty());
  EXPECT_EQ(calls().count(Call::IoctlRemoveMonitor), 1u);

  system().set_new_monitor_placement(NewMonitorPlacement::OwnDesktop);
  ASSERT_TRUE(add());
  // Number 1 is not reused after the removal.
  EXPECT_EQ(driver_monitors(), std::vector<facade::Guid>{monitor_guid(2)});
}

TEST_F(VirtualDisplaysTest, SizeWindowsChoseIsSetBackUnscaled) {
  pc.machine.sudovda().set_monitor_dpi(144);
  // Windows picks 1280x720 for the new 144 DPI monitor.
  system().set_new_monitor_size(std::pair{1280u, 720u});
  const auto added = add();
  ASSERT_TRUE(added) << added.error();
  // The size is set back to the requested 1920x1080 without DPI scaling, unlike set_virtual_mode.
  EXPECT_EQ(calls().details(Call::ChangeDisplaySettingsEx),
            std::vector<std::string>{R"(\\.\DISPLAY5 1920x1080@0 0x180000)"});
  // This line is logged under the parent windows target, not the module's.
  EXPECT_TRUE(log.contains("vexa_os::windows",
                           "monitor virtual Vexaro 1: Windows lo puso en 1280x720, vuelve a "
                           "1920x1080 (true)"));
  EXPECT_EQ(system().current_mode(kMonitor)->pels_width, 1920u);
}

TEST_F(VirtualDisplaysTest, MonitorMissingFromDxgiIsRemovedAgain) {
  // The factory of the final lookup fails (the first two find the primary adapter).
  calls().fail(Call::CreateDxgiFactory1, 1, 2);
  const auto added = add();
  ASSERT_FALSE(added);
  // A monitor DXGI cannot list is removed again, leaving only the PC's display.
  EXPECT_EQ(added.error(), "el monitor nuevo no aparece en DXGI");
  EXPECT_TRUE(driver_monitors().empty());
  EXPECT_TRUE(vda.open_vda_device()->monitors.empty());
  EXPECT_EQ(windows::displays(api.display, vda).size(), 1u);
}

TEST_F(VirtualDisplaysTest, UnreadableConfigurationFailsOneCheck) {
  // One failed configuration query counts as one failed check.
  calls().fail(Call::QueryDisplayConfig);
  ASSERT_TRUE(add());
  // The failed check sends the repair at once; the next check, 50 ms later, finds the monitor.
  EXPECT_TRUE(log.contains(kLog, "monitor virtual 1920x1080 en el escritorio en 50 ms"));
  EXPECT_EQ(calls().details(Call::SetDisplayConfig), std::vector<std::string>{"0x4A0 2"});
}

TEST_F(VirtualDisplaysTest, RoomCountsEveryDisplay) {
  // With one display present, room_for needs more than one.
  EXPECT_FALSE(displays.room_for(1));
  EXPECT_TRUE(displays.room_for(2));
  ASSERT_TRUE(add());
  EXPECT_FALSE(displays.room_for(2));
  EXPECT_TRUE(displays.room_for(3));
}

class RemoveTest : public VirtualDisplaysTest {
 protected:
  facade::RectL placed(facade::WindowHandle window) {
    // Reads the window's restored rectangle.
    return pc.machine.windows().placement(window)->normal_position;
  }
};

TEST_F(RemoveTest, WindowsComeBackToThePrimaryDisplay) {
  ASSERT_TRUE(add());  // at 1920, 0, 1920 x 1080
  auto& windows = pc.machine.windows();
  const auto inside = windows.open({2000, 100, 2800, 700});
  const auto on_right_edge = windows.open({3740, 100, 3940, 300});  // centre x 3840
  const auto wide = windows.open({2000, 0, 5000, 500});
  const auto near_bottom = windows.open({1940, 900, 2340, 1300});    // centre y 1100: stays
  const auto low = windows.open({1940, 700, 2340, 1070});
  const auto hidden = windows.open({2000, 100, 2800, 700}, false);
  const auto primary = windows.open({100, 100, 500, 500});

  displays.remove_virtual_monitor(5);

  // A window whose centre lies on the removed monitor moves left by 1920 with its size and y kept:
  // 2000 becomes 80.
  EXPECT_EQ(placed(inside), (facade::RectL{80, 100, 880, 700}));
  // Centre x 3840 is the monitor's right edge, which lies outside it, so this window stays.
  EXPECT_EQ(placed(on_right_edge), (facade::RectL{3740, 100, 3940, 300}));
  // Being wider than the 1920 primary, it lands at x 0 with its width kept.
  EXPECT_EQ(placed(wide), (facade::RectL{0, 0, 3000, 500}));
  EXPECT_EQ(placed(near_bottom), (facade::RectL{1940, 900, 2340, 1300}));
  EXPECT_EQ(placed(low), (facade::RectL{20, 700, 420, 1070}));
  // Hidden windows are not moved.
  EXPECT_EQ(placed(hidden), (facade::RectL{2000, 100, 2800, 700}));
  EXPECT_EQ(placed(primary), (facade::RectL{100, 100, 500, 500}));
  EXPECT_EQ(calls().count(Call::IoctlRemoveMonitor), 1u);
  EXPECT_TRUE(driver_monitors().empty());
  EXPECT_TRUE(vda.open_vda_device()->monitors.empty());
  EXPECT_EQ(windows::displays(api.display, vda).size(), 1u);
}

TEST_F(RemoveTest, UnknownIdTouchesNothing) {
  ASSERT_TRUE(add());
  calls().clear();
  displays.remove_virtual_monitor(9);
  // An id no monitor has returns before enumerating windows or asking the driver.
  EXPECT_EQ(calls().count(Call::EnumWindows), 0u);
  EXPECT_EQ(calls().count(Call::IoctlRemoveMonitor), 0u);
  EXPECT_EQ(driver_monitors().size(), 1u);
}

TEST_F(RemoveTest, PhysicalDisplayKeepsItsWindows) {
  ASSERT_TRUE(add());
  const auto window = pc.machine.windows().open({100, 100, 500, 500});
  calls().clear();
  // Id 1 is the PC's display, and removing it does nothing.
  displays.remove_virtual_monitor(1);
  EXPECT_EQ(calls().count(Call::EnumWindows), 0u);
  EXPECT_EQ(calls().count(Call::IoctlRemoveMonitor), 0u);
  EXPECT_EQ(placed(window), (facade::RectL{100, 100, 500, 500}));
  EXPECT_EQ(windows::displays(api.display, vda).size(), 2u);
}

TEST_F(RemoveTest, FailedWindowCallsDoNotStopTheRemoval) {
  ASSERT_TRUE(add());
  const auto first = pc.machine.windows().open({2000, 100, 2800, 700});
  const auto second = pc.machine.windows().open({2000, 100, 2800, 700});
  calls().fail(Call::GetWindowPlacement);
  displays.remove_virtual_monitor(5);
  // The window whose placement read failed stays put, while the next still moves and the monitor
  // is still removed.
  EXPECT_EQ(placed(first), (facade::RectL{2000, 100, 2800, 700}));
  EXPECT_EQ(placed(second), (facade::RectL{80, 100, 880, 700}));
  EXPECT_TRUE(driver_monitors().empty());
}

TEST_F(VirtualDisplaysTest, VirtualModeIsScaledAndOnlyForOurMonitors) {
  pc.machine.sudovda().set_monitor_dpi(144);
  ASSERT_TRUE(add());
  EXPECT_TRUE(displays.set_virtual_mode(5, 1920, 1080));
  // At 144 DPI the mode is scaled by 1.5: 1920x1080 becomes 2880x1620.
  EXPECT_EQ(system().current_mode(kMonitor)->pels_width, 2880u);
  EXPECT_EQ(system().current_mode(kMonitor)->pels_height, 1620u);

  calls().clear();
  // The PC's display and unknown ids are refused without a mode call.
  EXPECT_FALSE(displays.set_virtual_mode(1, 1280, 720));
  EXPECT_FALSE(displays.set_virtual_mode(9, 1280, 720));
  EXPECT_EQ(calls().count(Call::ChangeDisplaySettingsEx), 0u);

  calls().script_codes(Call::ChangeDisplaySettingsEx, {-1});
  // A failing mode change returns false.
  EXPECT_FALSE(displays.set_virtual_mode(5, 1280, 720));
}

TEST_F(VirtualDisplaysTest, ArrangePlacesTheMonitorAboveThePrimary) {
  ASSERT_TRUE(add());
  // h 0.5625 is 1080 / 1920, the monitor's aspect at width 1.
  const DisplayPlacement placements[] = {{.id = 5, .x = 0, .y = 1, .w = 1, .h = 0.5625f}};
  calls().clear();
  EXPECT_TRUE(displays.arrange_displays(placements));
  // Centred above the anchor with its right edge one pixel past the anchor's.
  EXPECT_EQ(system().origin(kMonitor), (facade::PointL{1, -1080}));
  EXPECT_EQ(system().origin(uR"(\\.\DISPLAY1)"), (facade::PointL{0, 0}));
  // A single configuration call moves the monitor while the PC's display stays at the origin.
  EXPECT_EQ(calls().details(Call::SetDisplayConfig), std::vector<std::string>{"0x4A0 2"});
}

TEST_F(VirtualDisplaysTest, ArrangeWithoutPresentDisplaysAsksWindowsNothing) {
  ASSERT_TRUE(add());
  calls().clear();
  const DisplayPlacement placements[] = {{.id = 7, .x = 0, .y = 1, .w = 1, .h = 1}};
  // Placements naming no present display, or no placements at all, return false before any query.
  EXPECT_FALSE(displays.arrange_displays(placements));
  EXPECT_FALSE(displays.arrange_displays({}));
  EXPECT_EQ(calls().count(Call::QueryDisplayConfig), 0u);
  EXPECT_EQ(calls().count(Call::SetDisplayConfig), 0u);
}

TEST_F(VirtualDisplaysTest, ArrangeFailures) {
  ASSERT_TRUE(add());
  const DisplayPlacement placements[] = {{.id = 5, .x = 0, .y = 1, .w = 1, .h = 0.5625f}};
  calls().fail(Call::QueryDisplayConfig);
  // An unreadable configuration fails without setting anything.
  EXPECT_FALSE(displays.arrange_displays(placements));
  EXPECT_EQ(calls().count(Call::SetDisplayConfig), 0u);

  calls().script_codes(Call::SetDisplayConfig, {31});
  EXPECT_FALSE(displays.arrange_displays(placements));
  EXPECT_TRUE(log.contains(kLog, "no se pudieron ordenar las pantallas (SetDisplayConfig 31)"));
  // A refused arrangement leaves the monitor where it was.
  EXPECT_EQ(system().origin(kMonitor), (facade::PointL{1920, 0}));
}

}  // namespace
}  // namespace vexa_os::windows::vdisplay
