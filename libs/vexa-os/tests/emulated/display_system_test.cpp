#include "vexa_os/emulated/display_system.h"

#include <gtest/gtest.h>

#include "emulated_pc.h"

namespace vexa_os::emulated {
namespace {

using namespace std::chrono_literals;

class DisplaySystemTest : public ::testing::Test {
 protected:
  DisplaySystem& system() { return pc.machine.displays(); }
  facade::DisplayConfig query(std::uint32_t flags) {
    const auto sizes = system().get_display_config_buffer_sizes(flags);
    return *system().query_display_config(flags, *sizes);
  }
  std::uint32_t plug(std::chrono::nanoseconds delay = 0ms) {
    MonitorSpec spec = Machine::standard_monitor();
    spec.device_path = u"\\\\?\\DISPLAY#SMKD1CE#1&1&2&UID300#{x}";
    return *system().plug_virtual(Machine::kGpuLuid, 300, spec, delay);
  }

  testing::EmulatedPc pc;
};

TEST_F(DisplaySystemTest, StandardPcConfiguration) {
  const auto active = query(facade::kQdcOnlyActivePaths);
  ASSERT_EQ(active.paths.size(), 1u);
  ASSERT_EQ(active.modes.size(), 2u);
  EXPECT_EQ(active.paths[0].target_info.id, Machine::kMonitorTarget);
  EXPECT_EQ(active.modes[active.paths[0].source_info.mode_info_idx].source_mode.width, 1920u);
  // All paths: the active one, then the target on each other source.
  EXPECT_EQ(query(facade::kQdcAllPaths).paths.size(), 4u);
  const auto name = system().get_source_name(Machine::kGpuLuid, 0);
  EXPECT_EQ(std::u16string(name->data()), uR"(\\.\DISPLAY1)");
  EXPECT_FALSE(system().get_source_name({9, 9}, 0));
}

TEST_F(DisplaySystemTest, AnnouncedMonitorAppearsAfterItsDelay) {
  plug(120ms);
  EXPECT_EQ(query(facade::kQdcOnlyActivePaths).paths.size(), 1u);
  EXPECT_FALSE(system().get_target_device_path(Machine::kGpuLuid, 300));
  pc.clock.advance(120ms);
  const auto active = query(facade::kQdcOnlyActivePaths);
  ASSERT_EQ(active.paths.size(), 2u);
  EXPECT_EQ(active.paths[1].source_info.id, 1u);
  EXPECT_EQ(system().origin(uR"(\\.\DISPLAY2)"), (facade::PointL{1920, 0}));
}

TEST_F(DisplaySystemTest, SuppliedConfigurationMovesSourcesAndChecksPaths) {
  plug();
  auto active = query(facade::kQdcOnlyActivePaths);
  active.modes[active.paths[1].source_info.mode_info_idx].source_mode.position = {-1920, 0};
  constexpr std::uint32_t kSupplied = 0x4A0;
  EXPECT_EQ(system().set_display_config(active.paths, active.modes, kSupplied), 0);
  EXPECT_EQ(system().origin(uR"(\\.\DISPLAY2)"), (facade::PointL{-1920, 0}));

  auto twice = active.paths;
  twice.push_back(twice[1]);
  EXPECT_EQ(system().set_display_config(twice, active.modes, kSupplied), facade::kErrorInvalidParameter);
  auto bad_source = active.paths;
  bad_source[1].source_info.id = 9;
  EXPECT_EQ(system().set_display_config(bad_source, active.modes, kSupplied),
            facade::kErrorInvalidParameter);
  EXPECT_EQ(system().set_display_config(active.paths, active.modes, 0x80), facade::kErrorInvalidParameter);
}

TEST_F(DisplaySystemTest, ConfigurationThatGrewDoesNotFit) {
  const auto sizes = system().get_display_config_buffer_sizes(facade::kQdcOnlyActivePaths);
  plug();
  EXPECT_FALSE(system().query_display_config(facade::kQdcOnlyActivePaths, *sizes));
}

TEST_F(DisplaySystemTest, ExtendGivesACopyItsOwnSource) {
  system().set_new_monitor_placement(NewMonitorPlacement::ClonePrimary);
  plug();
  EXPECT_EQ(system().sources_of(300), std::vector<std::u16string>{uR"(\\.\DISPLAY1)"});
  EXPECT_EQ(system().set_display_config({}, {}, 0x84), 0);
  EXPECT_EQ(system().sources_of(300), std::vector<std::u16string>{uR"(\\.\DISPLAY2)"});
  EXPECT_EQ(system().origin(uR"(\\.\DISPLAY2)"), (facade::PointL{1920, 0}));
}

TEST_F(DisplaySystemTest, PhysicalModesMustBeListed) {
  facade::DevMode mode;
  mode.fields = facade::kDmPelsWidth | facade::kDmPelsHeight;
  mode.pels_width = 1280;
  mode.pels_height = 720;
  EXPECT_EQ(system().change_display_settings_ex(uR"(\\.\DISPLAY1)", &mode), 0);
  mode.pels_width = 1234;
  EXPECT_EQ(system().change_display_settings_ex(uR"(\\.\DISPLAY1)", &mode), facade::kDispChangeBadMode);
  EXPECT_EQ(system().current_mode(uR"(\\.\DISPLAY1)")->pels_width, 1280u);
  EXPECT_EQ(system().change_display_settings_ex(uR"(\\.\DISPLAY1)", nullptr), 0);
  EXPECT_EQ(system().current_mode(uR"(\\.\DISPLAY1)")->pels_width, 1920u);
  EXPECT_EQ(system().change_display_settings_ex(uR"(\\.\DISPLAY4)", nullptr), facade::kDispChangeFailed);
}

}  // namespace
}  // namespace vexa_os::emulated
