#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "vexa/base/result.h"
#include "vexa_os/facade/driver_setup.h"

// The elevated "--display-driver" helper: installs or removes the SudoVDA driver package.
namespace vexa_os::windows::driver_setup {

// The driver's device, root-enumerated.
inline constexpr std::string_view kHardwareId = "Root\\SudoMaker\\SudoVDA";

// The arguments after "--display-driver": command ("install" or "uninstall"), package folder,
// optional log file. Appends one line to the log and returns 0 done, 1 failed, 2 too few
// arguments (nothing done, nothing logged).
int driver_setup_main(facade::DriverSetupApi& api, std::span<const std::string> args);

// Copies the driver files to a fresh private folder, runs "install.ps1", creates the device when
// none exists and installs the driver on it.
vexa::Status install_driver_package(facade::DriverSetupApi& api,
                                    const std::filesystem::path& folder);
// Uninstalls every device of the driver and runs "uninstall.ps1".
vexa::Status uninstall_driver_package(facade::DriverSetupApi& api,
                                      const std::filesystem::path& folder);
// Runs a script of the package folder with PowerShell, hidden, and waits for it.
vexa::Status run_driver_script(facade::DriverSetupApi& api, const std::filesystem::path& folder,
                               std::string_view script, std::span<const std::string> extra);

}  // namespace vexa_os::windows::driver_setup
