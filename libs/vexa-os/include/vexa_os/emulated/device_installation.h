#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vexa_os/emulated/call_log.h"
#include "vexa_os/emulated/powershell.h"
#include "vexa_os/emulated/sudovda.h"
#include "vexa_os/facade/driver_setup.h"

namespace vexa_os::emulated {

// A device of the machine's device tree.
struct InstalledDevice {
  std::string instance;                   // "ROOT\DISPLAY\0000"
  std::string class_name;                 // "Display"
  std::vector<std::string> hardware_ids;  // empty: the property cannot be read
  std::optional<std::string> driver;      // the INF whose driver it runs
  friend bool operator==(const InstalledDevice&, const InstalledDevice&) = default;
};

// Thread: any (internally locked).
// Device installation and the setup's hidden console programs. The device tree lives in
// "devices.json" in the machine's state folder, so that a device the elevated helper process
// registers exists for every process of the machine; installing a driver for SudoVDA's hardware
// id installs SudoVDA, and uninstalling its last device removes it.
class DeviceInstallation final : public facade::DriverSetupApi {
 public:
  // Everything is borrowed and must outlive this object.
  DeviceInstallation(std::filesystem::path state_dir, SudoVda& sudovda, CallLog& calls);

  [[nodiscard]] std::vector<InstalledDevice> devices() const;
  void add_device(InstalledDevice device);
  // Whether installs and uninstalls from now on ask for a restart.
  void set_reboot_required(bool required);
  [[nodiscard]] PowerShell& powershell() { return powershell_; }

  // --- facade::DriverSetupApi ---
  [[nodiscard]] std::u16string temp_path() override;
  [[nodiscard]] facade::Win32Result<void> create_private_directory(
      std::u16string_view path) override;
  [[nodiscard]] facade::Win32Result<std::unique_ptr<facade::DeviceInfoSet>> all_devices() override;
  [[nodiscard]] facade::Win32Result<facade::InfClass> get_inf_class(
      std::u16string_view inf_path) override;
  [[nodiscard]] facade::Win32Result<std::unique_ptr<facade::DeviceInfoSet>> create_device_info_list(
      const facade::Guid& class_guid) override;
  [[nodiscard]] facade::Win32Result<bool> update_driver_for_plug_and_play_devices(
      std::u16string_view hardware_id, std::u16string_view inf_path, std::uint32_t flags) override;
  [[nodiscard]] facade::Win32Result<bool> di_uninstall_device(facade::DeviceInfoSet& set,
                                                              const facade::DeviceInfoData& device,
                                                              std::uint32_t flags) override;
  [[nodiscard]] facade::Win32Result<facade::ConsoleRun> run_hidden(
      std::u16string_view command_line) override;
  [[nodiscard]] std::optional<std::string> system_message(std::uint32_t hresult) override;

  // For the device sets: registers a device created in a set.
  [[nodiscard]] facade::Win32Result<void> register_device(InstalledDevice device);
  [[nodiscard]] CallLog& calls() { return calls_; }

 private:
  [[nodiscard]] std::vector<InstalledDevice> load() const;
  void store(const std::vector<InstalledDevice>& devices) const;

  std::filesystem::path file_;
  SudoVda& sudovda_;
  CallLog& calls_;
  PowerShell powershell_;
  mutable std::mutex mutex_;
  bool reboot_required_ = false;
};

}  // namespace vexa_os::emulated
