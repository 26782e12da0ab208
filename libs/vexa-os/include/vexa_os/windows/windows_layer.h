#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa_os/facade/windows_api.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows {

// Thread: any (internally locked).
// The Windows platform layer of one process: its process-wide records (the virtual display
// driver's channel, the display modes changed for a phone) over the Windows operations.
class WindowsLayer {
 public:
  struct Options {
    bool vda_keep_alive = true;  // run the driver keep-alive thread "vexa-vda-ping"
  };

  // `api` is borrowed and must outlive the layer and every object it hands out.
  explicit WindowsLayer(const facade::WindowsApi& api);
  WindowsLayer(const facade::WindowsApi& api, Options options);
  ~WindowsLayer();
  WindowsLayer(const WindowsLayer&) = delete;
  WindowsLayer& operator=(const WindowsLayer&) = delete;

  // True when the virtual display driver's device is open; opens it on first demand. While the
  // driver is absent every call looks again, so callers may poll after an install.
  [[nodiscard]] bool open_vda_device();
  // The driver's virtual monitors, or none when its device cannot be opened.
  [[nodiscard]] std::unique_ptr<VirtualDisplays> virtual_displays();
  [[nodiscard]] std::vector<DisplayInfo> displays();
  // The displays that are not this program's virtual monitors.
  [[nodiscard]] std::uint64_t count_physical_displays();
  [[nodiscard]] std::optional<std::string> virtual_monitor_name(std::u16string_view gdi_name);

  // Readies the process (GPU preference, DPI awareness, display modes left changed by an earlier
  // run) and returns the Windows host-platform object. Called at every host start.
  [[nodiscard]] std::shared_ptr<HostPlatform> prepare_host_process();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexa_os::windows
