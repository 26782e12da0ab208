#include "platform.h"

#include "vexa/base/clock.h"
#include "vexa/base/env.h"
#include "vexa_os/emulated/machine.h"

namespace vexaro::platform {

Platform& process_platform() {
  // Threads of the program use it until the process exits, so it is never destroyed.
  static auto* machine = new vexa_os::emulated::Machine(
      vexa_os::emulated::Machine::default_state_dir().value_or(vexa::env::temp_dir() / "Vexaro" /
                                                               "emulated-windows"),
      vexa::SystemClock::get());
  static Platform platform{machine->programs(), machine->elevation()};
  return platform;
}

}  // namespace vexaro::platform
