#pragma once

#include <array>
#include <cstdint>

#include "vexa_os/facade/windows_api.h"

namespace vexa_os::windows {
namespace vdisplay {
class VdaChannel;
}

namespace physical {

// The GPU preference the program asks for: "GpuPreference=1;" and its NUL, 17 UTF-16 units.
[[nodiscard]] std::array<std::uint8_t, 34> gpu_preference_data();

// Readies the process before the host-platform object is built: records the GPU preference when
// none is recorded, makes the process aware of each monitor's DPI, and returns every physical
// display to its registry mode when an earlier run left the marker behind. Nothing here fails.
void prepare_host_process(const facade::WindowsApi& api, vdisplay::VdaChannel& vda);

}  // namespace physical
}  // namespace vexa_os::windows
