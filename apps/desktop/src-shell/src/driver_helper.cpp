#include "driver_helper.h"

#include "vexa/base/clock.h"
#include "vexa/base/env.h"
#include "vexa_os/emulated/machine.h"
#include "vexa_os/windows/driver_setup.h"

namespace vexaro {

int driver_setup_main(const std::vector<std::string>& args) {
  // The helper runs on the same machine as the program that started it: the machine's state
  // folder is where a driver installed here becomes visible to that program.
  vexa_os::emulated::Machine machine(vexa_os::emulated::Machine::default_state_dir().value_or(
                                         vexa::env::temp_dir() / "Vexaro" / "emulated-windows"),
                                     vexa::SystemClock::get());
  return vexa_os::windows::driver_setup::driver_setup_main(machine.device_installation(), args);
}

}  // namespace vexaro
