/*
 * Adds, removes and resizes this program's virtual monitors on top of VdaChannel. An add sends the
 * driver's request under the device lock, records the monitor, then polls the display
 * configuration until Windows gives the new target its own desktop, calling give_desktop at most
 * once a second and giving up after a timeout. The GDI name found there is stored in the monitor's
 * entry and links it to a DXGI output, whose id callers later pass to remove and to the mode
 * change.
 */
#include "windows/vdisplay/vda_virtual_displays.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "vexa/base/log.h"
#include "windows/numeric.h"
#include "windows/outputs.h"
#include "windows/vdisplay/arrange.h"
#include "windows/vdisplay/requests.h"
#include "windows/vdisplay/topology.h"
#include "windows/vdisplay/vda_channel.h"
#include "windows/vdisplay/window_rescue.h"

namespace vexa_os::windows::vdisplay {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLog = "vexa_os::windows::vdisplay";
constexpr std::string_view kWindowsLog = "vexa_os::windows";
constexpr auto kRenderSettle = 500ms;
constexpr auto kRepairEvery = 1s;
// Polling every 50 ms for at most about 10 s makes roughly 200 checks and, with one repair per
// second, about ten give_desktop calls.
constexpr auto kDesktopTimeout = 10s;
constexpr auto kDesktopPoll = 50ms;

// The LUID of the adapter that drives the primary display.
std::optional<facade::Luid> primary_adapter_luid(facade::DisplayApi& display) {
  // Any failing step gives none, and the add then skips pinning the render adapter.
  const auto outputs = enumerate_outputs(display);
  const DxgiOutput* primary = primary_output(outputs);
  if (!primary) return std::nullopt;
  const auto factory = display.create_dxgi_factory1();
  if (!factory) return std::nullopt;
  const auto adapter = factory->enum_adapters1(primary->adapter_index);
  if (!adapter) return std::nullopt;
  const auto desc = adapter->get_desc1();
  if (!desc) return std::nullopt;
  return desc->adapter_luid;
}

// Takes a monitor that never became usable off the list and out of the driver. The remove
// request goes without the device lock.
void drop_monitor(VdaDevice& device, const facade::Guid& guid) {
  {
    std::lock_guard lock(device.lock);
    std::erase_if(device.monitors, [&](const VdaMonitor& m) { return m.guid == guid; });
  }
  (void)device.handle->device_io_control(kIoctlRemoveMonitor, guid, {});
}

facade::RectL desktop_rect(const DxgiOutput& output) {
  // The far edges are summed in 64 bits before narrowing; an output at x 1920 that is 1280 wide
  // gives left 1920 and right 3200.
  return facade::RectL{output.x, output.y,
                       static_cast<std::int32_t>(std::int64_t{output.x} + output.width),
                       static_cast<std::int32_t>(std::int64_t{output.y} + output.height)};
}

}  // namespace

VdaVirtualDisplays::VdaVirtualDisplays(const facade::WindowsApi& api,
                                       std::shared_ptr<const void> owner, VdaChannel& vda)
    : api_(api), owner_(std::move(owner)), vda_(vda) {}

bool VdaVirtualDisplays::room_for(std::uint64_t limit) {
  // True while DXGI lists fewer outputs than `limit`; a limit of 0 always gives false.
  return enumerate_outputs(api_.display).size() < limit;
}

vexa::Result<AddedMonitor> VdaVirtualDisplays::add_virtual_monitor(std::uint16_t width,
                                                                   std::uint16_t height,
                                                                   std::uint8_t refresh,
                                                                   std::string_view name) {
  const auto luid = primary_adapter_luid(api_.display);
  VdaDevice* device = vda_.open_vda_device();
  if (!device) return vexa::fail("el driver de monitores virtuales no está instalado");

  std::unique_lock lock(device->lock);
  // Pinning happens at most once per device, is skipped without a primary adapter LUID and is
  // turned off by VEXA_VDA_RENDER=0.
  if (luid && api_.process.environment_variable("VEXA_VDA_RENDER") != "0" &&
      !device->render_pinned) {
    if (device->handle->device_io_control(kIoctlSetRenderAdapter, luid_bytes(*luid), {})) {
      device->render_pinned = true;
      // The driver moves to the new adapter meanwhile; the keep-alive and the listing go on.
      lock.unlock();
      api_.clock.sleep_for(kRenderSettle);
      lock.lock();
    }
  }
  // The number is used up before the request goes, so a failed add still advances the counter and
  // the next GUID differs.
  const std::uint32_t number = device->counter++;
  const auto request = add_request(width, height, refresh, name, number);
  std::array<std::uint8_t, kAddReplySize> reply{};
  if (!device->handle->device_io_control(kIoctlAddMonitor, request, reply)) {
    return vexa::fail("el driver no creó el monitor {}x{}", width, height);
  }
  const facade::Guid guid = monitor_guid(number);
  // Recorded before the wait with an empty GDI name; the non-empty list also makes ping_once ping
  // the driver during the wait.
  device->monitors.push_back(VdaMonitor{std::string(name), {}, guid});
  const std::uint32_t target_id = reply_target_id(reply);
  lock.unlock();

  // Wait until Windows shows the monitor with a desktop of its own, nudging it once a second.
  const vexa::Instant start = api_.clock.now();
  // Set one period back so that the first pass finding no desktop repairs at once.
  vexa::Instant last_repair = start - kRepairEvery;
  bool repaired = false;  // Windows accepted a repair
  std::optional<std::u16string> gdi_name;
  while (true) {
    gdi_name = monitor_desktop_name(api_.display_config, target_id);
    if (gdi_name) break;
    if (const auto now = api_.clock.now(); now - last_repair >= kRepairEvery) {
      last_repair = now;
      // give_desktop runs every period even after an earlier success; `repaired` stays true once
      // set.
      repaired = give_desktop(api_.display_config, target_id, width, height) || repaired;
    }
    // After the timeout the monitor leaves the list and the driver, so a failed add leaves nothing
    // behind.
    if (api_.clock.now() - start > kDesktopTimeout) {
      vexa::log::warn(kLog,
                      "monitor virtual {}x{}: el driver lo creó (salida {}) y Windows no le dio su "
                      "escritorio",
                      width, height, target_id);
      drop_monitor(*device, guid);
      return vexa::fail("Windows no puso el monitor nuevo en el escritorio");
    }
    api_.clock.sleep_for(kDesktopPoll);
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(api_.clock.now() - start).count();
  if (repaired) {
    vexa::log::info(kLog,
                    "monitor virtual {}x{}: Windows lo dejó apagado o duplicando la principal; "
                    "ahora tiene su escritorio",
                    width, height);
  }
  vexa::log::info(kLog, "monitor virtual {}x{} en el escritorio en {} ms", width, height, waited);
  {
    std::lock_guard relock(device->lock);
    // Matched by GUID, since the GDI name is what is being filled in.
    for (auto& monitor : device->monitors) {
      if (monitor.guid == guid) monitor.gdi_name = *gdi_name;
    }
  }

  const auto outputs = enumerate_outputs(api_.display);
  // The GDI name joins the display configuration to DXGI, whose output id is what the caller gets.
  const auto shown = std::find_if(outputs.begin(), outputs.end(),
                                  [&](const DxgiOutput& o) { return o.name() == *gdi_name; });
  if (shown == outputs.end()) {
    // The caller never learns an id it could remove, so the monitor must not stay behind.
    drop_monitor(*device, guid);
    return vexa::fail("el monitor nuevo no aparece en DXGI");
  }
  // When DXGI shows another size than asked, one resize is tried; its result is only logged and
  // never fails the add.
  if (shown->width != width || shown->height != height) {
    facade::DevMode mode{};
    mode.fields = facade::kDmPelsWidth | facade::kDmPelsHeight;
    mode.pels_width = width;
    mode.pels_height = height;
    const bool changed = api_.display.change_display_settings_ex(shown->name(), &mode) ==
                         facade::kDispChangeSuccessful;
    vexa::log::info(kWindowsLog, "monitor virtual {}: Windows lo puso en {}x{}, vuelve a {}x{} ({})",
                    name, shown->width, shown->height, width, height, changed);
  }
  return AddedMonitor{.id = shown->id, .owned = false};
}

void VdaVirtualDisplays::remove_virtual_monitor(std::uint32_t id) {
  const auto outputs = enumerate_outputs(api_.display);
  const DxgiOutput* display = find_output(outputs, id);
  // An id that DXGI does not list, or a device that cannot be opened, makes this a no-op.
  if (!display) return;
  VdaDevice* device = vda_.open_vda_device();
  if (!device) return;
  const std::u16string gdi_name(display->name());
  const auto ours = [&](const VdaMonitor& m) { return m.gdi_name == gdi_name; };
  {
    // Only our own monitors are removed, so only their windows are moved.
    std::lock_guard lock(device->lock);
    // The check and the removal take the lock separately, so it is not held while windows are
    // enumerated.
    if (std::none_of(device->monitors.begin(), device->monitors.end(), ours)) return;
  }
  if (const DxgiOutput* primary = primary_output(outputs)) {
    // Windows on the removed monitor's rectangle are moved into the primary's rectangle, taken as
    // starting at desktop origin 0,0.
    const RescueArea area{
        .removed = desktop_rect(*display),
        .primary = {0, 0, static_cast<std::int32_t>(primary->width),
                    static_cast<std::int32_t>(primary->height)},
    };
    (void)api_.windows.enum_windows([&](facade::WindowHandle window) {
      return move_window_off(api_.windows, window, area);
    });
  }
  std::lock_guard lock(device->lock);
  // Looked up again because the list may have changed while the lock was free; if the entry is
  // gone nothing is sent.
  const auto it = std::find_if(device->monitors.begin(), device->monitors.end(), ours);
  if (it == device->monitors.end()) return;
  const facade::Guid guid = it->guid;
  device->monitors.erase(it);
  (void)device->handle->device_io_control(kIoctlRemoveMonitor, guid, {});
}

bool VdaVirtualDisplays::set_virtual_mode(std::uint32_t id, std::uint32_t width,
                                          std::uint32_t height) {
  const auto outputs = enumerate_outputs(api_.display);
  const DxgiOutput* display = find_output(outputs, id);
  if (!display) return false;
  // Physical displays are never changed here.
  if (!vda_.virtual_monitor_name(display->name())) return false;
  facade::DevMode mode{};
  mode.fields = facade::kDmPelsWidth | facade::kDmPelsHeight;
  // The requested size is multiplied by the output's scale: 1280 x 720 at 1.5 becomes 1920 x 1080.
  mode.pels_width = round_to_u32(static_cast<float>(width) * display->scale);
  mode.pels_height = round_to_u32(static_cast<float>(height) * display->scale);
  return api_.display.change_display_settings_ex(display->name(), &mode) ==
         facade::kDispChangeSuccessful;
}

bool VdaVirtualDisplays::arrange_displays(std::span<const DisplayPlacement> placements) {
  // Forwards to the free function with this instance's display and display-config facades.
  return vdisplay::arrange_displays(api_.display, api_.display_config, placements);
}

}  // namespace vexa_os::windows::vdisplay
