#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vexa_os/facade/elevation.h"
#include "vexa_os/facade/types.h"

namespace vexa_os::facade {

inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kSpdrpHardwareId = 1;
inline constexpr std::uint32_t kDicdGenerateId = 1;
inline constexpr std::uint32_t kDifRegisterDevice = 0x19;
inline constexpr std::uint32_t kInstallFlagForce = 1;

// SP_DEVINFO_DATA: one element of a device information set.
struct DeviceInfoData {
  std::uint32_t index = 0;
};

// HDEVINFO; dropping it is SetupDiDestroyDeviceInfoList, whose failure is ignored.
class DeviceInfoSet {
 public:
  virtual ~DeviceInfoSet() = default;
  // SetupDiEnumDeviceInfo; ERROR_NO_MORE_ITEMS past the last element.
  [[nodiscard]] virtual Win32Result<DeviceInfoData> enum_device_info(std::uint32_t index) = 0;
  // SetupDiGetDeviceRegistryPropertyW into `buffer`.
  [[nodiscard]] virtual Win32Result<void> get_device_registry_property(
      const DeviceInfoData& device, std::uint32_t property, std::span<std::uint8_t> buffer) = 0;
  // SetupDiCreateDeviceInfoW with no window.
  [[nodiscard]] virtual Win32Result<DeviceInfoData> create_device_info(
      std::u16string_view device_name, const Guid& class_guid,
      const std::optional<std::u16string>& description, std::uint32_t flags) = 0;
  // SetupDiSetDeviceRegistryPropertyW.
  [[nodiscard]] virtual Win32Result<void> set_device_registry_property(
      const DeviceInfoData& device, std::uint32_t property, std::span<const std::uint8_t> data) = 0;
  // SetupDiCallClassInstaller.
  [[nodiscard]] virtual Win32Result<void> call_class_installer(std::uint32_t function,
                                                               const DeviceInfoData& device) = 0;
};

// SetupDiGetINFClassW with a class name buffer of 32 characters.
struct InfClass {
  Guid guid{};
  std::u16string name;
};

// What a hidden console program wrote and how it ended.
struct ConsoleRun {
  std::uint32_t exit_code = 0;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> err;
};

// Thread: any.
// The Windows operations of the elevated driver setup: its temporary folder, the device
// installation functions and the hidden console program that runs the package's scripts.
class DriverSetupApi {
 public:
  virtual ~DriverSetupApi() = default;
  // GetTempPathW.
  [[nodiscard]] virtual std::u16string temp_path() = 0;
  // CreateDirectoryW with a security descriptor that lets only the current user in; fails with
  // ERROR_ALREADY_EXISTS on any existing entry, links included.
  [[nodiscard]] virtual Win32Result<void> create_private_directory(std::u16string_view path) = 0;
  // SetupDiGetClassDevsW(NULL, NULL, NULL, DIGCF_ALLCLASSES).
  [[nodiscard]] virtual Win32Result<std::unique_ptr<DeviceInfoSet>> all_devices() = 0;
  [[nodiscard]] virtual Win32Result<InfClass> get_inf_class(std::u16string_view inf_path) = 0;
  // SetupDiCreateDeviceInfoList with no window.
  [[nodiscard]] virtual Win32Result<std::unique_ptr<DeviceInfoSet>> create_device_info_list(
      const Guid& class_guid) = 0;
  // UpdateDriverForPlugAndPlayDevicesW with no window; true when Windows asks for a restart.
  [[nodiscard]] virtual Win32Result<bool> update_driver_for_plug_and_play_devices(
      std::u16string_view hardware_id, std::u16string_view inf_path, std::uint32_t flags) = 0;
  // DiUninstallDevice with no window; true when Windows asks for a restart.
  [[nodiscard]] virtual Win32Result<bool> di_uninstall_device(DeviceInfoSet& set,
                                                              const DeviceInfoData& device,
                                                              std::uint32_t flags) = 0;
  // CreateProcessW(NULL, command line) with CREATE_NO_WINDOW, standard input closed and both
  // outputs captured, then the wait and GetExitCodeProcess. The error is the start's.
  [[nodiscard]] virtual Win32Result<ConsoleRun> run_hidden(std::u16string_view command_line) = 0;
  // FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM) for an HRESULT; none when it has no message.
  [[nodiscard]] virtual std::optional<std::string> system_message(std::uint32_t hresult) = 0;
};

}  // namespace vexa_os::facade
