#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "vexa/base/clock.h"
#include "vexa/base/process.h"
#include "vexa_os/emulated/audio_system.h"
#include "vexa_os/emulated/call_log.h"
#include "vexa_os/emulated/clipboard.h"
#include "vexa_os/emulated/input_devices.h"
#include "vexa_os/emulated/desktop_windows.h"
#include "vexa_os/emulated/device_installation.h"
#include "vexa_os/emulated/display_system.h"
#include "vexa_os/emulated/elevation.h"
#include "vexa_os/emulated/graphics.h"
#include "vexa_os/emulated/media_foundation.h"
#include "vexa_os/emulated/process.h"
#include "vexa_os/emulated/process_table.h"
#include "vexa_os/emulated/registry.h"
#include "vexa_os/emulated/sudovda.h"
#include "vexa_os/facade/windows_api.h"

namespace vexa_os::emulated {

// Thread: any (every part is internally locked).
// The emulated Windows PC that the platform logic runs on here. It starts as a PC with one
// graphics adapter, one physical display of 1920x1080 at 60 Hz ("\\.\DISPLAY1", primary) and
// SudoVDA installed only when some process of this machine installed it into `state_dir`.
// Tests change it through its parts, make any call fail and read the call log.
class Machine {
 public:
  // `clock` is borrowed and must outlive the machine.
  Machine(std::filesystem::path state_dir, vexa::Clock& clock);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine state folder under the LocalAppData stand-in; none when it has no folder.
  [[nodiscard]] static std::optional<std::filesystem::path> default_state_dir();
  // The physical monitor of the standard PC.
  [[nodiscard]] static MonitorSpec standard_monitor();
  static constexpr facade::Luid kGpuLuid{0x0000D1A3, 0};
  static constexpr std::uint32_t kMonitorTarget = 4352;

  // The Windows operations, for the platform logic. Valid while the machine lives.
  [[nodiscard]] facade::WindowsApi api();

  [[nodiscard]] CallLog& calls() { return calls_; }
  [[nodiscard]] DisplaySystem& displays() { return displays_; }
  [[nodiscard]] SudoVda& sudovda() { return sudovda_; }
  [[nodiscard]] DeviceInstallation& device_installation() { return device_installation_; }
  [[nodiscard]] Elevation& elevation() { return elevation_; }
  [[nodiscard]] DesktopWindows& windows() { return windows_; }
  [[nodiscard]] Registry& registry() { return registry_; }
  [[nodiscard]] Process& process() { return process_; }
  [[nodiscard]] ProcessTable& processes() { return processes_; }
  // The programs that the Windows logic starts (tools, curl.exe, tar.exe, ".exe" files).
  [[nodiscard]] vexa::process::Runner& programs() { return programs_; }
  [[nodiscard]] InputDevices& input() { return input_; }
  [[nodiscard]] Clipboard& clipboard() { return clipboard_; }
  [[nodiscard]] AudioSystem& audio() { return audio_; }
  [[nodiscard]] Graphics& graphics() { return graphics_; }
  [[nodiscard]] MediaFoundation& media() { return media_; }
  [[nodiscard]] vexa::Clock& clock() { return clock_; }

 private:
  vexa::Clock& clock_;
  CallLog calls_;
  DisplaySystem displays_;
  SudoVda sudovda_;
  DeviceInstallation device_installation_;
  vexa::process::PosixRunner real_programs_;
  ProcessTable processes_;
  WindowsPrograms programs_;
  Elevation elevation_;
  DesktopWindows windows_;
  Registry registry_;
  Process process_;
  InputDevices input_;
  Clipboard clipboard_;
  AudioSystem audio_;
  Graphics graphics_;
  MediaFoundation media_;
};

}  // namespace vexa_os::emulated
