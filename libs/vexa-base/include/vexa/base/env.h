#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The known folders and environment of the Windows program, read from this machine's equivalents.
namespace vexa::env {

// The environment variable, when set (an empty value counts as set).
[[nodiscard]] std::optional<std::string> get(std::string_view name);

// RoamingAppData: $APPDATA, else $XDG_CONFIG_HOME, else ~/.config. None when none resolves.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data();
// LocalAppData: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data();
// The user's temporary folder: $TMPDIR, else /tmp.
[[nodiscard]] std::filesystem::path temp_dir();
// COMPUTERNAME: $COMPUTERNAME, else the host name.
[[nodiscard]] std::string computer_name();

enum class Machine { X64, Arm64, Other };
// What IsWow64Process2 reports as the native machine.
[[nodiscard]] Machine native_machine();

// SetThreadExecutionState flags, recorded for whoever asks (keep-awake).
inline constexpr std::uint32_t kEsContinuous = 0x80000000;
inline constexpr std::uint32_t kEsSystemRequired = 0x00000001;
inline constexpr std::uint32_t kEsDisplayRequired = 0x00000002;
void set_thread_execution_state(std::uint32_t flags);
[[nodiscard]] std::uint32_t thread_execution_state();

// Per-monitor DPI awareness, recorded.
void set_per_monitor_dpi_aware();
[[nodiscard]] bool per_monitor_dpi_aware();

}  // namespace vexa::env
