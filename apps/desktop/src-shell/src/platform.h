#pragma once

#include "vexa/base/process.h"
#include "vexa_os/facade/elevation.h"

// The one place that chooses the PC the program runs on: here the emulated Windows machine.
namespace vexaro::platform {

// What the companion features use of the PC. Built once per process at first use; it lives
// until the process ends.
struct Platform {
  vexa::process::Runner& programs;
  vexa_os::facade::ElevationApi& elevation;
};
[[nodiscard]] Platform& process_platform();

}  // namespace vexaro::platform
