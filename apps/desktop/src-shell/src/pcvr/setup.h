#pragma once

#include <string>
#include <string_view>

#include "pcvr/pcvr.h"

// The setup thread "vexa-pcvr" that makes a PC ready for one platform, and SteamVR's processes.
namespace vexaro::pcvr {

inline constexpr std::string_view kFirstSession =
    R"({"session_settings":{"extra":{"open_setup_wizard":false}}})";
inline constexpr std::string_view kRuleName = "SteamVR ALVR vrserver";
inline constexpr std::string_view kBatchName = "vexaro_alvr_firewall.bat";
inline constexpr std::string_view kPathsBackupExtension = ".vexaro-respaldo";

// netsh advfirewall firewall add rule name="SteamVR ALVR vrserver" dir=in
// program="<R>\bin\<arch>\vrserver.exe" action=allow
[[nodiscard]] std::string firewall_rule_command(std::string_view steamvr, std::string_view arch);
[[nodiscard]] std::string firewall_batch(std::string_view steamvr);
// False for a SteamVR folder that the batch language would read as more than a path.
[[nodiscard]] bool safe_in_batch(std::string_view steamvr);

// Starts the setup thread unless one runs; returns at once.
void start_setup(Pcvr& pcvr, PhoneOs phone);
// The thread's body for android or ios.
void run_setup(Pcvr& pcvr, PhoneOs phone);

void stop_steamvr(Pcvr& pcvr);
[[nodiscard]] bool steamvr_server_running(Pcvr& pcvr);

}  // namespace vexaro::pcvr
