#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/monitors_fixture.h"
#include "vexa_os/windows/elevation.h"

// The first add on a PC without the driver: the program's own executable runs as the elevated
// helper in a second process, installs the driver into the machine both processes share, and
// the first process then finds it and adds the monitor.
namespace vexaro::monitors {
namespace {

using ::testing::ElementsAre;

class DriverInstallTwoProcesses : public testing::MonitorsTest {
 protected:
  DriverInstallTwoProcesses() {
    std::filesystem::create_directories(dir_.path() / "temp");
    // The helper inherits these: the same machine state, its own temporary folder.
    ::setenv("LOCALAPPDATA", (dir_.path() / "local").c_str(), 1);
    ::setenv("TMPDIR", (dir_.path() / "temp").c_str(), 1);
  }
};

TEST_F(DriverInstallTwoProcesses, AddMonitorInstallsTheDriverAndAddsTheMonitor) {
  const std::filesystem::path binary = VEXARO_BINARY;
  setup_.executable = [binary] { return binary; };
  setup_.resource_folder = [binary] { return binary.parent_path(); };
  setup_.run_elevated = [this](const std::filesystem::path& file, std::string_view parameters) {
    return vexa_os::windows::elevation::run_elevated(machine_.elevation(), file, parameters);
  };
  ASSERT_FALSE(layer_.open_vda_device());

  EXPECT_EQ(call("add_monitor"), "null");
  workspace().join_install_for_tests();
  settle();

  EXPECT_TRUE(layer_.open_vda_device());
  std::vector<std::string> log;
  std::ifstream in(roaming() / "display-driver.log");
  for (std::string line; std::getline(in, line);) log.push_back(line);
  EXPECT_THAT(log, ElementsAre("se pide permiso de administrador para instalarlo", "install: listo",
                               "instalado; aparece en 0 ms"));
  EXPECT_THAT(saved_keys(), ElementsAre(1U, 2U, 3U, 4U));
  std::vector<std::string> drivers;
  for (const auto& event : monitor_events())
    drivers.push_back((*vexa::json::parse_strict(event))["driver"].get<std::string>());
  EXPECT_THAT(drivers, ElementsAre("installing", "ready", "ready"));
  // The helper's copy of the package is gone from its temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "temp"));
}

}  // namespace
}  // namespace vexaro::monitors
