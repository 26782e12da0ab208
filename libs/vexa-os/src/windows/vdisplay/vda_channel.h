#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/thread.h"
#include "vexa_os/facade/windows_api.h"

namespace vexa_os::windows::vdisplay {

// One virtual monitor this process added and has not removed.
struct VdaMonitor {
  std::string name;         // as given to the add, whole and unfiltered
  std::u16string gdi_name;  // "\\.\DISPLAY5", no NUL; empty until Windows gave it a desktop
  facade::Guid guid{};      // the GUID of its add request
};

// Thread: any; every field is guarded by `lock` (the device lock), which is never held while
// another lock of the platform layer is taken.
// The driver state, created by the first successful open and kept until the channel ends.
struct VdaDevice {
  std::mutex lock;
  std::unique_ptr<facade::DeviceFile> handle;
  std::vector<VdaMonitor> monitors;  // in the order they were added
  std::uint32_t counter = 1;         // the next monitor number; every add request uses one up
  bool render_pinned = false;        // the render-adapter request has succeeded once
};

// Thread: any (internally locked).
// This program's side of the SudoVDA control channel: the one device handle, opened on first
// demand, and the keep-alive thread "vexa-vda-ping" that pings the driver once a second while
// this process has a virtual monitor.
class VdaChannel {
 public:
  struct Options {
    bool keep_alive = true;  // start "vexa-vda-ping" with the first open
  };

  // `api` is borrowed and must outlive the channel.
  VdaChannel(const facade::WindowsApi& api, Options options);
  ~VdaChannel();
  VdaChannel(const VdaChannel&) = delete;
  VdaChannel& operator=(const VdaChannel&) = delete;

  // The device, or null when the driver's device cannot be opened. A failed open leaves nothing
  // behind, so callers may poll until the driver is installed.
  [[nodiscard]] VdaDevice* open_vda_device();

  // The name of this program's virtual monitor whose GDI name is `gdi_name` (cut at its first
  // NUL). A display is one of ours exactly when this gives a name.
  [[nodiscard]] std::optional<std::string> virtual_monitor_name(std::u16string_view gdi_name);

  // One pass of the keep-alive after its one-second sleep.
  void ping_once();

 private:
  void ping_loop(const std::stop_token& stop);

  facade::WindowsApi api_;
  Options options_;
  std::mutex open_lock_;  // serialises first opens; never held with the device lock
  std::unique_ptr<VdaDevice> device_;
  std::atomic<VdaDevice*> published_{nullptr};
  vexa::WorkerHandle keep_alive_;  // last, so it stops before the device goes
};

}  // namespace vexa_os::windows::vdisplay
