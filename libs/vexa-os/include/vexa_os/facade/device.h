#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vexa_os/facade/types.h"

namespace vexa_os::facade {

// Thread: any; Windows serialises the requests of one handle as the driver wants.
// An open device handle (CreateFileW). Closed when dropped.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // DeviceIoControl, synchronous, no OVERLAPPED. `out` is the output buffer (its size is the
  // output size). True when the call succeeded.
  virtual bool device_io_control(std::uint32_t code, std::span<const std::uint8_t> in,
                                 std::span<std::uint8_t> out) = 0;
};

// Thread: any.
// The SetupAPI device-interface lookup and CreateFileW.
class DeviceApi {
 public:
  virtual ~DeviceApi() = default;
  // SetupDiGetClassDevsW(class, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE), then the interface at
  // member index 0 and its detail: the device path. None when any step fails. The device
  // information set and the detail buffer are released before it returns.
  [[nodiscard]] virtual std::optional<std::u16string> first_device_interface_path(
      const Guid& interface_class) = 0;
  // CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
  // OPEN_EXISTING); null when the handle is invalid.
  [[nodiscard]] virtual std::unique_ptr<DeviceFile> create_file(std::u16string_view path) = 0;
};

}  // namespace vexa_os::facade
