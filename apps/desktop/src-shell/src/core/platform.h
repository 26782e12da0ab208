#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "vexa/base/clock.h"
#include "vexa/base/process.h"
#include "vexa_os/facade/driver_setup.h"
#include "vexa_os/facade/elevation.h"
#include "vexa_os/facade/process.h"
#include "vexa_os/host_platform.h"
#include "vexa_os/windows/windows_layer.h"

namespace vexa_os::emulated {
class Machine;
}

// The one place of the program that chooses the platform: it builds the PC this process runs on
// (here the emulated Windows machine) and its Windows layer, once per process, and hands out the
// interfaces the rest of the program uses. No other file of the program names the emulation.
namespace vexaro::platform {

// Thread: any (every part is internally locked).
class Platform {
 public:
  struct Options {
    bool vda_keep_alive = true;  // the driver keep-alive thread; tests on a manual clock turn it off
  };

  // The PC of this user: the machine state shared by every process of the program lives in its
  // folder under LocalAppData (the temporary folder when that does not resolve).
  [[nodiscard]] static std::shared_ptr<Platform> create();
  // A machine whose shared state lives in `state_dir`. `clock` is borrowed and must outlive it.
  Platform(const std::filesystem::path& state_dir, vexa::Clock& clock, Options options);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Virtual displays, the driver check, the display count and the host process preparation.
  [[nodiscard]] vexa_os::windows::WindowsLayer& layer();
  // A new Windows host platform (input, clipboard, capture, encoders, audio) after readying the
  // process; called at every host start.
  [[nodiscard]] std::shared_ptr<vexa_os::HostPlatform> prepare_host_process();
  [[nodiscard]] std::uint64_t count_physical_displays();
  [[nodiscard]] vexa_os::facade::ElevationApi& elevation();
  [[nodiscard]] vexa_os::facade::ProcessApi& process();
  // Runs the PC's programs: tasklist, taskkill, netsh and `cmd /C start` on the emulated process
  // table, curl and tar as the real programs.
  [[nodiscard]] vexa::process::Runner& programs();
  // What the elevated "--display-driver" helper installs the driver through.
  [[nodiscard]] vexa_os::facade::DriverSetupApi& driver_setup();

  [[nodiscard]] vexa_os::emulated::Machine& machine_for_tests();

 private:
  // The machine is declared first: the layer borrows it.
  std::unique_ptr<vexa_os::emulated::Machine> machine_;
  std::unique_ptr<vexa_os::windows::WindowsLayer> layer_;
};

}  // namespace vexaro::platform
