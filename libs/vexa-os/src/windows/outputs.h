#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vexa_os/facade/dxgi.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows {

namespace vdisplay {
class VdaChannel;
}

// One desktop output as DXGI lists it.
struct DxgiOutput {
  facade::DeviceName device_name{};  // kept whole, NUL padding included
  std::uint32_t id = 0;              // the display id
  std::uint32_t adapter_index = 0;   // position in the factory's adapter enumeration
  std::uint32_t output_index = 0;    // position in the adapter's output enumeration (skips count)
  std::int32_t x = 0;                // desktop rectangle, desktop pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;                // effective DPI / 96

  // The device name up to its first NUL.
  [[nodiscard]] std::u16string_view name() const;
};

// The fallback id for an output whose device name carries no display number.
[[nodiscard]] constexpr std::uint32_t fallback_display_id(std::uint32_t adapter_index,
                                                          std::uint32_t output_index) {
  return 0x10000u | (adapter_index << 8) | (output_index + 1);
}

// The display id of a device name: N of "\\.\DISPLAYN" when 1 <= N <= 65535, else the fallback.
[[nodiscard]] std::uint32_t display_id(std::u16string_view device_name,
                                       std::uint32_t adapter_index, std::uint32_t output_index);

// The outputs attached to the desktop, in adapter order and output order. Never fails; a DXGI
// failure only shortens the list. Each call enumerates afresh.
[[nodiscard]] std::vector<DxgiOutput> enumerate_outputs(facade::DisplayApi& display);

// The first output that has `id`, or the first whose origin is (0, 0).
[[nodiscard]] const DxgiOutput* find_output(const std::vector<DxgiOutput>& outputs,
                                            std::uint32_t id);
[[nodiscard]] const DxgiOutput* primary_output(const std::vector<DxgiOutput>& outputs);

// The host-platform slot `displays`.
[[nodiscard]] std::vector<DisplayInfo> displays(facade::DisplayApi& display,
                                                vdisplay::VdaChannel& vda);

// The outputs that are not this program's virtual monitors.
[[nodiscard]] std::uint64_t count_physical_displays(facade::DisplayApi& display,
                                                    vdisplay::VdaChannel& vda);

}  // namespace vexa_os::windows
