#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vexa_os/facade/types.h"

namespace vexa_os::facade {

// Thread: any.
// The Windows display configuration (CCD) calls.
class DisplayConfigApi {
 public:
  virtual ~DisplayConfigApi() = default;
  // GetDisplayConfigBufferSizes; none when it fails.
  [[nodiscard]] virtual std::optional<BufferSizes> get_display_config_buffer_sizes(
      std::uint32_t flags) = 0;
  // QueryDisplayConfig into lists of the given capacity, no topology id. None when it fails,
  // which includes a configuration that grew past the capacity.
  [[nodiscard]] virtual std::optional<DisplayConfig> query_display_config(
      std::uint32_t flags, BufferSizes capacity) = 0;
  // DisplayConfigGetDeviceInfo with DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME: the source's
  // viewGdiDeviceName. None when the call does not return 0.
  [[nodiscard]] virtual std::optional<DeviceName> get_source_name(Luid adapter,
                                                                  std::uint32_t source_id) = 0;
  // DisplayConfigGetDeviceInfo with DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME: the target's
  // monitorDevicePath (128 units, NUL-padded). None when the call does not return 0.
  [[nodiscard]] virtual std::optional<std::array<char16_t, 128>> get_target_device_path(
      Luid adapter, std::uint32_t target_id) = 0;
  // SetDisplayConfig; answers its result (0 is success).
  virtual std::int32_t set_display_config(std::span<const PathInfo> paths,
                                          std::span<const ModeInfo> modes,
                                          std::uint32_t flags) = 0;
};

}  // namespace vexa_os::facade
