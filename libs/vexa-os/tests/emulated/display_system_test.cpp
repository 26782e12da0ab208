/*
 * Exercises the emulated display system through the fixture's emulated PC: querying the display
 * configuration, monitors announced with a delay on the manual clock, the checks in
 * set_display_config, clone and extend placement, an indirect adapter's outputs in DXGI
 * enumeration and duplication, and mode changes. The helpers read the buffer sizes and then the
 * configuration, and plug a standard monitor as target 300 on the machine's GPU. Each test builds
 * a fresh EmulatedPc, so no display state carries from one test to the next.
 */
#include "vexa_os/emulated/display_system.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "emulated_pc.h"

namespace vexa_os::emulated {
namespace {

using namespace std::chrono_literals;

class DisplaySystemTest : public ::testing::Test {
 protected:
  DisplaySystem& system() { return pc.machine.displays(); }
  // Two steps, in the order the API needs: buffer sizes for these flags first, then the query
  // sized by them; both results are taken as present.
  facade::DisplayConfig query(std::uint32_t flags) {
    const auto sizes = system().get_display_config_buffer_sizes(flags);
    return *system().query_display_config(flags, *sizes);
  }
  // Target 300 gets a device path of its own; with the default zero delay the monitor is in the
  // configuration as soon as this returns, which the later tests rely on.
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
  // The mode is reached through the path's source mode_info_idx, not by its position in the modes
  // array.
  EXPECT_EQ(active.modes[active.paths[0].source_info.mode_info_idx].source_mode.width, 1920u);
  // All paths: the active one, then the target on each other source.
  EXPECT_EQ(query(facade::kQdcAllPaths).paths.size(), 4u);
  const auto name = system().get_source_name(Machine::kGpuLuid, 0);
  EXPECT_EQ(std::u16string(name->data()), uR"(\\.\DISPLAY1)");
  // A LUID that names no adapter yields an empty result rather than a name.
  EXPECT_FALSE(system().get_source_name({9, 9}, 0));
}

TEST_F(DisplaySystemTest, AnnouncedMonitorAppearsAfterItsDelay) {
  // Until the clock reaches the delay, the configuration keeps only the primary's path and the new
  // target has no device path.
  plug(120ms);
  EXPECT_EQ(query(facade::kQdcOnlyActivePaths).paths.size(), 1u);
  EXPECT_FALSE(system().get_target_device_path(Machine::kGpuLuid, 300));
  // Advancing exactly the announced 120 ms is enough: reaching the delay counts, it need not be
  // exceeded.
  pc.clock.advance(120ms);
  const auto active = query(facade::kQdcOnlyActivePaths);
  ASSERT_EQ(active.paths.size(), 2u);
  // The new monitor takes source 1 and extends to the right of the 1920-wide primary, hence origin
  // (1920, 0).
  EXPECT_EQ(active.paths[1].source_info.id, 1u);
  EXPECT_EQ(system().origin(uR"(\\.\DISPLAY2)"), (facade::PointL{1920, 0}));
}

TEST_F(DisplaySystemTest, SuppliedConfigurationMovesSourcesAndChecksPaths) {
  plug();
  auto active = query(facade::kQdcOnlyActivePaths);
  // Moves the second source to the left of the primary by editing its source mode in place and
  // handing the same arrays back.
  active.modes[active.paths[1].source_info.mode_info_idx].source_mode.position = {-1920, 0};
  constexpr std::uint32_t kSupplied = 0x4A0;
  // The edited arrays are accepted with 0, and the source's origin follows the edited position.
  EXPECT_EQ(system().set_display_config(active.paths, active.modes, kSupplied), 0);
  EXPECT_EQ(system().origin(uR"(\\.\DISPLAY2)"), (facade::PointL{-1920, 0}));

  // Three refusals with ERROR_INVALID_PARAMETER: the same path listed twice, a source id the
  // adapter does not have, and the flag value 0x80 on its own.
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
  // These sizes are read while only one path is active; once the plugged monitor adds a second
  // path they no longer fit, and the query returns nothing.
  const auto sizes = system().get_display_config_buffer_sizes(facade::kQdcOnlyActivePaths);
  plug();
  EXPECT_FALSE(system().query_display_config(facade::kQdcOnlyActivePaths, *sizes));
}

TEST_F(DisplaySystemTest, ExtendGivesACopyItsOwnSource) {
  // With ClonePrimary the new monitor first shares the primary's source DISPLAY1; the call with
  // empty arrays and flags 0x84 then gives it DISPLAY2, placed to the right of the primary.
  system().set_new_monitor_placement(NewMonitorPlacement::ClonePrimary);
  plug();
  EXPECT_EQ(system().sources_of(300), std::vector<std::u16string>{uR"(\\.\DISPLAY1)"});
  EXPECT_EQ(system().set_display_config({}, {}, 0x84), 0);
  EXPECT_EQ(system().sources_of(300), std::vector<std::u16string>{uR"(\\.\DISPLAY2)"});
  EXPECT_EQ(system().origin(uR"(\\.\DISPLAY2)"), (facade::PointL{1920, 0}));
}

// A virtual display driver's adapter: its own LUID and sources in the display configuration,
// no adapter of its own in DXGI, its outputs listed after those of the adapter that renders it,
// and duplicated only through a device of that adapter.
TEST_F(DisplaySystemTest, AnIndirectAdaptersOutputsAreListedWithItsRenderAdapter) {
  constexpr facade::Luid kSecondCard{0xBEEF, 0};
  constexpr facade::Luid kDriver{0xE5BC, 0};
  // Source counts: the GPU has four (the all-paths count above), the second card 4 and the driver
  // 16. The GPU's sources are DISPLAY1 to 4 and the card's DISPLAY5 to 8, so the driver's first
  // source is DISPLAY9.
  system().add_adapter(kSecondCard, 4);
  system().add_indirect_adapter(kDriver, 16);
  MonitorSpec spec = Machine::standard_monitor();
  spec.device_path = u"\\\\?\\DISPLAY#SMKD1CE#1&1&2&UID300#{x}";
  ASSERT_TRUE(system().plug_virtual(kDriver, 300, spec, 0ms));

  const auto active = query(facade::kQdcOnlyActivePaths);
  ASSERT_EQ(active.paths.size(), 2u);
  EXPECT_EQ(active.paths[1].source_info.adapter_id, kDriver);
  EXPECT_EQ(active.paths[1].target_info.adapter_id, kDriver);
  const auto name = system().get_source_name(kDriver, active.paths[1].source_info.id);
  ASSERT_TRUE(name);
  EXPECT_EQ(std::u16string(name->data()), uR"(\\.\DISPLAY9)");  // after both cards' sources

  const auto factory = system().create_dxgi_factory1();
  // Names of the outputs that DXGI lists for each adapter it enumerates.
  const auto listed = [&] {
    std::vector<std::vector<std::u16string>> adapters;
    // Each loop stops at the first index for which the factory or adapter returns nothing.
    for (std::uint32_t a = 0; auto adapter = factory->enum_adapters1(a); ++a) {
      auto& names = adapters.emplace_back();
      for (std::uint32_t o = 0; auto output = adapter->enum_outputs(o); ++o)
        names.emplace_back(output->get_desc()->device_name.data());
    }
    return adapters;
  };
  using Listed = std::vector<std::vector<std::u16string>>;
  // Before any render adapter is set, the driver's output is listed under the first adapter, the
  // machine's GPU, and the second card lists no outputs.
  EXPECT_EQ(listed(), (Listed{{uR"(\\.\DISPLAY1)", uR"(\\.\DISPLAY9)"}, {}}));
  // An adapter cannot render itself, and the machine's GPU, which is not an indirect adapter,
  // cannot be given a render adapter at all.
  EXPECT_FALSE(system().set_render_adapter(kDriver, kDriver));
  EXPECT_FALSE(system().set_render_adapter(Machine::kGpuLuid, kSecondCard));
  ASSERT_TRUE(system().set_render_adapter(kDriver, kSecondCard));
  // Once the second card renders the driver, the driver's output moves to that card's list.
  EXPECT_EQ(listed(), (Listed{{uR"(\\.\DISPLAY1)"}, {uR"(\\.\DISPLAY9)"}}));

  static constexpr std::array<std::uint32_t, 1> kLevels{facade::kFeatureLevel11_0};
  static constexpr std::array<std::uint32_t, 1> kFormats{facade::kFormatB8G8R8A8Unorm};
  auto& graphics = pc.machine.graphics();
  auto first = factory->enum_adapters1(0);
  auto second = factory->enum_adapters1(1);
  // The monitor is now an output of the second adapter; duplicating it needs a device made on that
  // adapter, and a device on the first is refused with E_INVALIDARG.
  auto monitor = second->enum_outputs(0);
  const auto on_first = *graphics.d3d11_create_device(*first, 0, kLevels);
  const auto on_second = *graphics.d3d11_create_device(*second, 0, kLevels);
  EXPECT_EQ(graphics.duplicate_output1(*monitor, *on_first, kFormats).error(), facade::kEInvalidArg);
  EXPECT_TRUE(graphics.duplicate_output1(*monitor, *on_second, kFormats).has_value());
}

// A copy of the primary display on another adapter has a source of its own over the primary's;
// extending the desktop moves it beside it.
TEST_F(DisplaySystemTest, ACopyAcrossAdaptersHasASourceOfItsOwn) {
  constexpr facade::Luid kDriver{0xE5BC, 0};
  // The GPU's four sources come first, so the driver's first source is DISPLAY5.
  system().add_indirect_adapter(kDriver, 16);
  system().set_new_monitor_placement(NewMonitorPlacement::ClonePrimary);
  MonitorSpec spec = Machine::standard_monitor();
  // A 1280×720 registry mode, so that the copy's mode checked below can be told apart from the
  // monitor's own.
  spec.registry_mode.pels_width = 1280;
  spec.registry_mode.pels_height = 720;
  ASSERT_TRUE(system().plug_virtual(kDriver, 300, spec, 0ms));
  constexpr std::u16string_view kCopy = uR"(\\.\DISPLAY5)";
  EXPECT_EQ(system().sources_of(300), std::vector<std::u16string>{std::u16string(kCopy)});
  // As a copy it sits at the primary's origin in the primary's 1920-wide mode, not its own 1280;
  // extending then moves it to (1920, 0).
  EXPECT_EQ(system().origin(kCopy), (facade::PointL{0, 0}));
  EXPECT_EQ(system().current_mode(kCopy)->pels_width, 1920u);
  EXPECT_EQ(system().set_display_config({}, {}, 0x84), 0);
  EXPECT_EQ(system().origin(kCopy), (facade::PointL{1920, 0}));
}

TEST_F(DisplaySystemTest, PhysicalModesMustBeListed) {
  facade::DevMode mode;
  // Only width and height are marked in fields; 1280×720 is a listed mode and is accepted.
  mode.fields = facade::kDmPelsWidth | facade::kDmPelsHeight;
  mode.pels_width = 1280;
  mode.pels_height = 720;
  EXPECT_EQ(system().change_display_settings_ex(uR"(\\.\DISPLAY1)", &mode), 0);
  // 1234 is not a listed width: the change is refused with BADMODE and the current mode stays at
  // 1280.
  mode.pels_width = 1234;
  EXPECT_EQ(system().change_display_settings_ex(uR"(\\.\DISPLAY1)", &mode), facade::kDispChangeBadMode);
  EXPECT_EQ(system().current_mode(uR"(\\.\DISPLAY1)")->pels_width, 1280u);
  // A null mode returns the display to its registry mode, 1920 wide.
  EXPECT_EQ(system().change_display_settings_ex(uR"(\\.\DISPLAY1)", nullptr), 0);
  EXPECT_EQ(system().current_mode(uR"(\\.\DISPLAY1)")->pels_width, 1920u);
  // DISPLAY4 is one of the GPU's sources with no active path, and changing it fails.
  EXPECT_EQ(system().change_display_settings_ex(uR"(\\.\DISPLAY4)", nullptr), facade::kDispChangeFailed);
}

}  // namespace
}  // namespace vexa_os::emulated
