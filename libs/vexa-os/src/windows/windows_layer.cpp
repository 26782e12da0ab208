/*
 * Owns the Windows state that outlives any one platform object: a copy of the facade, the VDA
 * channel and the physical-mode keeper, held together in one shared State. Each object handed out
 * gets that shared_ptr as its owner, so the channel and modes it refers to stay valid after the
 * layer itself is destroyed.
 */
#include "vexa_os/windows/windows_layer.h"

#include "windows/outputs.h"
#include "windows/physical/physical_modes.h"
#include "windows/physical/prepare.h"
#include "windows/vdisplay/vda_channel.h"
#include "windows/vdisplay/vda_virtual_displays.h"
#include "windows/windows_host_platform.h"

namespace vexa_os::windows {

struct WindowsLayer::State {
  State(const facade::WindowsApi& windows_api, Options options)
      : api(windows_api), vda(api, {.keep_alive = options.vda_keep_alive}), modes(api, vda) {}

  facade::WindowsApi api;
  vdisplay::VdaChannel vda;
  physical::PhysicalModes modes;
};

WindowsLayer::WindowsLayer(const facade::WindowsApi& api) : WindowsLayer(api, Options{}) {}

WindowsLayer::WindowsLayer(const facade::WindowsApi& api, Options options)
    : state_(std::make_shared<State>(api, options)) {}

WindowsLayer::~WindowsLayer() = default;

bool WindowsLayer::open_vda_device() { return state_->vda.open_vda_device() != nullptr; }

std::unique_ptr<VirtualDisplays> WindowsLayer::virtual_displays() {
  if (!state_->vda.open_vda_device()) return nullptr;
  // state_ is passed as owner, so the displays object keeps the whole State alive.
  return std::make_unique<vdisplay::VdaVirtualDisplays>(state_->api, state_, state_->vda);
}

std::vector<DisplayInfo> WindowsLayer::displays() {
  return windows::displays(state_->api.display, state_->vda);
}

std::uint64_t WindowsLayer::count_physical_displays() {
  return windows::count_physical_displays(state_->api.display, state_->vda);
}

std::optional<std::string> WindowsLayer::virtual_monitor_name(std::u16string_view gdi_name) {
  return state_->vda.virtual_monitor_name(gdi_name);
}

std::shared_ptr<HostPlatform> WindowsLayer::prepare_host_process() {
  // Runs the host-process preparation before the platform object is made, every time this is
  // called.
  physical::prepare_host_process(state_->api, state_->vda);
  return std::make_shared<WindowsHostPlatform>(state_->api, state_, state_->vda, state_->modes);
}

}  // namespace vexa_os::windows
