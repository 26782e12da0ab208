#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "vexa/base/clock.h"
#include "vexa_os/emulated/call_log.h"
#include "vexa_os/emulated/display_system.h"
#include "vexa_os/facade/device.h"

namespace vexa_os::emulated {

// Thread: any (internally locked).
// The SudoVDA virtual display driver: its device interface, present once the driver is
// installed, and its control requests. Its device brings up an indirect display adapter of its
// own, with a source for each monitor it can hold; an added monitor becomes a new target of that
// adapter, which Windows announces after a short delay, and DXGI lists it with the render adapter.
// Whether the driver is installed lives in "sudovda.json" in the machine's state folder, so
// another process (the elevated driver setup) can install it and this one then finds it.
class SudoVda final : public facade::DeviceApi {
 public:
  static constexpr facade::Luid kAdapterLuid{0x0000E5BC, 0};
  // The monitors the driver holds at most, each with a source of its adapter.
  static constexpr std::uint32_t kMostMonitors = 16;

  // Everything is borrowed and must outlive the driver.
  SudoVda(std::filesystem::path state_dir, DisplaySystem& displays, CallLog& calls);

  void install();
  void uninstall();
  [[nodiscard]] bool installed() const;
  void set_version(std::array<std::uint8_t, 3> version);
  // How long Windows takes to announce an added monitor.
  void set_appear_delay(std::chrono::nanoseconds delay);
  // The effective DPI of the monitors added from now on.
  void set_monitor_dpi(std::uint32_t dpi);

  [[nodiscard]] std::size_t pings() const;
  // The adapter last set by the render-adapter request.
  [[nodiscard]] std::optional<facade::Luid> render_adapter() const;
  // The GUIDs of the monitors the driver holds, in the order they were added.
  [[nodiscard]] std::vector<facade::Guid> monitors() const;

  // --- facade::DeviceApi ---
  [[nodiscard]] std::optional<std::u16string> first_device_interface_path(
      const facade::Guid& interface_class) override;
  [[nodiscard]] std::unique_ptr<facade::DeviceFile> create_file(std::u16string_view path) override;

  // One control request on an open handle.
  bool control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  bool add_monitor(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  bool remove_monitor(std::span<const std::uint8_t> in);
  void start_adapter();

  std::filesystem::path state_file_;
  DisplaySystem& displays_;
  CallLog& calls_;
  mutable std::mutex mutex_;
  std::array<std::uint8_t, 3> version_{0, 9, 2};
  std::chrono::nanoseconds appear_delay_ = std::chrono::milliseconds(120);
  std::uint32_t dpi_ = 96;
  std::size_t pings_ = 0;
  std::optional<facade::Luid> render_adapter_;
  bool adapter_started_ = false;
  std::uint32_t next_target_ = 257;
  std::vector<std::pair<facade::Guid, std::uint32_t>> monitors_;  // GUID, target id
};

}  // namespace vexa_os::emulated
