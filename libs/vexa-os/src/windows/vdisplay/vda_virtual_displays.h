#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "vexa_os/facade/windows_api.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows::vdisplay {

class VdaChannel;

// Thread: any; the changing operations come from the monitor-job thread in practice.
// The virtual monitors of the SudoVDA driver, placed on the Windows desktop. Holds no state of
// its own: the driver state is the channel's, and every operation enumerates the displays afresh.
class VdaVirtualDisplays final : public VirtualDisplays {
 public:
  // `api` is borrowed and must outlive this object; `owner` keeps `vda` alive.
  VdaVirtualDisplays(const facade::WindowsApi& api, std::shared_ptr<const void> owner,
                     VdaChannel& vda);

  [[nodiscard]] bool room_for(std::uint64_t limit) override;
  // Creates the monitor and waits, up to 10 s, until Windows gives it a desktop of its own.
  [[nodiscard]] vexa::Result<AddedMonitor> add_virtual_monitor(std::uint16_t width,
                                                               std::uint16_t height,
                                                               std::uint8_t refresh,
                                                               std::string_view name) override;
  // Removes one of our monitors after moving the windows off it; other displays are left alone.
  void remove_virtual_monitor(std::uint32_t id) override;
  // Resizes one of our monitors; width and height are scaled by the display's scale.
  [[nodiscard]] bool set_virtual_mode(std::uint32_t id, std::uint32_t width,
                                      std::uint32_t height) override;
  [[nodiscard]] bool arrange_displays(std::span<const DisplayPlacement> placements) override;

 private:
  facade::WindowsApi api_;
  std::shared_ptr<const void> owner_;
  VdaChannel& vda_;
};

}  // namespace vexa_os::windows::vdisplay
