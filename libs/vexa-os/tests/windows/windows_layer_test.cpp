/*
 * Tests WindowsLayer against an emulated PC. It checks that virtual displays exist only after the
 * emulated driver is installed and are then visible through a host platform prepared earlier. It
 * covers the host platform's simple queries and their fallbacks, and shows that the host platform
 * still sets and restores display modes after its layer is destroyed.
 */
#include "vexa_os/windows/windows_layer.h"

#include <gtest/gtest.h>

#include "emulated_pc.h"

namespace vexa_os::windows {
namespace {

using namespace std::chrono_literals;

class WindowsLayerTest : public ::testing::Test {
 protected:
  testing::EmulatedPc pc;
  // Members initialise in declaration order, so pc must come before api, which is taken from its
  // machine, and api before layer.
  facade::WindowsApi api = pc.machine.api();
  WindowsLayer layer{api, {.vda_keep_alive = false}};
};

TEST_F(WindowsLayerTest, NewPcHasNoVirtualDisplaysUntilTheDriverIsInstalled) {
  EXPECT_FALSE(layer.open_vda_device());
  EXPECT_EQ(layer.virtual_displays(), nullptr);
  const auto host = layer.prepare_host_process();
  EXPECT_EQ(host->virtual_displays(), nullptr);

  pc.machine.sudovda().install();
  pc.machine.sudovda().set_appear_delay(0ms);
  EXPECT_TRUE(layer.open_vda_device());
  auto virtual_displays = host->virtual_displays();
  ASSERT_NE(virtual_displays, nullptr);
  const auto added = virtual_displays->add_virtual_monitor(2560, 1440, 60, "Vexaro 4");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(layer.virtual_monitor_name(uR"(\\.\DISPLAY5)"), "Vexaro 4");
  // The virtual monitor is not counted, so displays() lists the one physical display followed by
  // it.
  EXPECT_EQ(layer.count_physical_displays(), 1u);
  const auto displays = host->displays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[1].kind, 1);
  EXPECT_EQ(displays[1].width, 2560u);
}

TEST_F(WindowsLayerTest, TrivialOperations) {
  const auto host = layer.prepare_host_process();
  EXPECT_EQ(host->os(), Os::Windows);
  pc.machine.process().set_environment("COMPUTERNAME", "ESCRITORIO-7");
  EXPECT_EQ(host->host_name(), "ESCRITORIO-7");
  pc.machine.process().set_environment("COMPUTERNAME", std::nullopt);
  // With COMPUTERNAME unset, and likewise with the unusable value below, the name falls back to
  // "PC".
  EXPECT_EQ(host->host_name(), "PC");
  pc.machine.process().set_environment("COMPUTERNAME", "\xFF\xFE");
  EXPECT_EQ(host->host_name(), "PC");
  EXPECT_TRUE(host->display_modes(1).empty());
  EXPECT_TRUE(host->display_modes(77).empty());
  EXPECT_EQ(host->pointer_source(), nullptr);
  const auto encoder = host->open_encoder(Codec::Av1, 1920, 1080, 60, 1000000);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), "Av1 no se comprime por hardware");
}

TEST_F(WindowsLayerTest, HostPlatformOutlivesTheLayer) {
  std::shared_ptr<HostPlatform> host;
  {
    WindowsLayer short_lived(api, {.vda_keep_alive = false});
    host = short_lived.prepare_host_process();
  }
  EXPECT_EQ(host->displays().size(), 1u);
  EXPECT_TRUE(host->set_physical_mode(1, 1280, 720));
  host->restore_physical_modes();
  // The 1280x720 mode is undone back to 1920 wide even though the layer is gone.
  EXPECT_EQ(pc.machine.displays().current_mode(uR"(\\.\DISPLAY1)")->pels_width, 1920u);
}

}  // namespace
}  // namespace vexa_os::windows
