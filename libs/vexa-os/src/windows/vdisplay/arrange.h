#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vexa_os/facade/display_config.h"
#include "vexa_os/facade/dxgi.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows::vdisplay {

// Where one display's desktop origin goes.
struct ArrangeTarget {
  std::u16string device_name;  // up to its first NUL
  std::int32_t x = 0;          // desktop pixels
  std::int32_t y = 0;
  friend bool operator==(const ArrangeTarget&, const ArrangeTarget&) = default;
};

// A display position from the layout, relative to the anchor's top-centre.
struct AnchoredPosition {
  std::uint32_t id = 0;
  double x = 0;
  double y = 0;
};

// Desktop origins from the layout positions: x moves by half the primary display's width.
[[nodiscard]] ArrangeTarget desktop_target(std::u16string device_name, const AnchoredPosition& p,
                                           std::uint32_t primary_width);

// Writes each target's origin into the source mode of the active path whose source has its GDI
// name. `source_name` gives a path's source GDI name, or none. True when some mode changed.
template <class SourceName>
bool place_sources(facade::DisplayConfig& active, const std::vector<ArrangeTarget>& targets,
                   SourceName&& source_name);

// Positions the displays on the desktop around the primary display as the phone placed them.
// True when Windows accepted the new positions.
[[nodiscard]] bool arrange_displays(facade::DisplayApi& display, facade::DisplayConfigApi& config,
                                    std::span<const DisplayPlacement> placements);

// --- template definition ---

template <class SourceName>
bool place_sources(facade::DisplayConfig& active, const std::vector<ArrangeTarget>& targets,
                   SourceName&& source_name) {
  bool changed = false;
  for (const auto& path : active.paths) {
    const auto name = source_name(path);
    if (!name) continue;
    const auto target = std::find_if(targets.begin(), targets.end(),
                                     [&](const ArrangeTarget& t) { return t.device_name == *name; });
    if (target == targets.end()) continue;
    const std::uint32_t index = path.source_info.mode_info_idx;
    if (index >= active.modes.size()) continue;
    auto& mode = active.modes[index];
    if (mode.info_type != facade::kModeInfoTypeSource) continue;
    mode.source_mode.position = facade::PointL{target->x, target->y};
    changed = true;
  }
  return changed;
}

}  // namespace vexa_os::windows::vdisplay
