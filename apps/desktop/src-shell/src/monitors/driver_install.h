#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "monitors/jobs.h"
#include "vexa/base/clock.h"
#include "vexa_os/windows/elevation.h"

// The first-use install of the virtual display driver: the program's own executable, run
// elevated as the "--display-driver" helper, then a wait until the driver's device opens.
namespace vexaro::monitors {

// Runs a file elevated with one command line and waits for it.
using RunElevated = std::function<vexa_os::windows::elevation::ElevationOutcome(
    const std::filesystem::path& file, std::string_view parameters)>;

struct DriverInstallSetup {
  // The application's roaming folder; none when it does not resolve.
  std::optional<std::filesystem::path> app_data_dir;
  // The running executable and the resource folder; none when they cannot be found.
  std::function<std::optional<std::filesystem::path>()> executable;
  std::function<std::optional<std::filesystem::path>()> resource_folder;
  RunElevated run_elevated;
  // open_vda_device: true once the driver's device opens.
  std::function<bool()> driver_present;
};

// Logs the step and appends it, with a line feed, to the log file when there is one. Failures
// to open or write are ignored.
void log_driver_step(const std::optional<std::filesystem::path>& log_file, std::string_view text);

// The body of "vexa-driver". `jobs` and `clock` are borrowed for the call. A stop (the app quits)
// ends the wait for the driver at once, leaving the status as it is.
void install_display_driver(MonitorJobs& jobs, vexa::Clock& clock, const DriverInstallSetup& setup,
                            std::stop_token stop = {});

}  // namespace vexaro::monitors
