/*
 * Opens the driver's control device once, on first demand, and shares it through an atomic pointer
 * so later calls skip the lock. The same open starts the keep-alive worker, whose loop calls
 * ping_once each second, and ping_once reaches the device through open_vda_device as well.
 */
#include "windows/vdisplay/vda_channel.h"

#include <array>
#include <chrono>

#include "vexa/base/log.h"
#include "windows/vdisplay/requests.h"
#include "windows/wide_text.h"

namespace vexa_os::windows::vdisplay {
namespace {

constexpr std::string_view kLog = "vexa_os::windows::vdisplay";

}  // namespace

VdaChannel::VdaChannel(const facade::WindowsApi& api, Options options)
    : api_(api), options_(options) {}

// Stopping the worker in the body, before any member is destroyed, keeps ping_once from touching
// the device or api_ during teardown.
VdaChannel::~VdaChannel() { keep_alive_.stop(); }

VdaDevice* VdaChannel::open_vda_device() {
  if (VdaDevice* device = published_.load(std::memory_order_acquire)) return device;
  std::lock_guard open(open_lock_);
  // Checked again under open_lock_ so that two first callers cannot both open the device.
  if (VdaDevice* device = published_.load(std::memory_order_acquire)) return device;

  const auto path = api_.device.first_device_interface_path(kInterfaceClass);
  if (!path) return nullptr;
  auto handle = api_.device.create_file(*path);
  if (!handle) return nullptr;

  std::array<std::uint8_t, kVersionSize> version{};
  // The version reply is only logged; a failed query does not stop the open.
  if (handle->device_io_control(kIoctlVersion, {}, version)) {
    vexa::log::info(kLog, "monitores virtuales: SudoVDA {}.{}.{}", version[0], version[1],
                    version[2]);
  }
  if (options_.keep_alive) {
    // Without the thread the device still works; the driver just gets no pings.
    if (auto worker = vexa::WorkerHandle::spawn(
            "vexa-vda-ping", [this](std::stop_token stop) { ping_loop(stop); })) {
      keep_alive_ = std::move(*worker);
    }
  }
  device_ = std::make_unique<VdaDevice>();
  device_->handle = std::move(handle);
  // The release store pairs with the acquire loads above, so a caller that sees the pointer also
  // sees the handle stored in it.
  published_.store(device_.get(), std::memory_order_release);
  return device_.get();
}

std::optional<std::string> VdaChannel::virtual_monitor_name(std::u16string_view gdi_name) {
  VdaDevice* device = open_vda_device();
  if (!device) return std::nullopt;
  const std::u16string_view wanted = cut_at_nul(gdi_name);
  std::lock_guard lock(device->lock);
  for (const auto& monitor : device->monitors) {
    if (monitor.gdi_name == wanted) return monitor.name;
  }
  return std::nullopt;
}

void VdaChannel::ping_once() {
  VdaDevice* device = open_vda_device();
  if (!device) return;
  std::lock_guard lock(device->lock);
  // Pings only while some monitor is listed, and under the device lock, so a ping never runs
  // alongside an add request.
  if (!device->monitors.empty()) {
    // A missed ping is made good by the next one a second later.
    (void)device->handle->device_io_control(kIoctlPing, {}, {});
  }
}

void VdaChannel::ping_loop(const std::stop_token& stop) {
  while (api_.clock.sleep_for(std::chrono::seconds(1), stop)) ping_once();
}

}  // namespace vexa_os::windows::vdisplay
