#include "monitors/driver_helper.h"

#include "core/platform.h"
#include "vexa_os/windows/driver_setup.h"

namespace vexaro {

int driver_setup_main(const std::vector<std::string>& args) {
  // The helper runs on the same machine as the program that started it: the machine's state
  // folder is where a driver installed here becomes visible to that program.
  const auto platform = platform::Platform::create();
  return vexa_os::windows::driver_setup::driver_setup_main(platform->driver_setup(), args);
}

}  // namespace vexaro
