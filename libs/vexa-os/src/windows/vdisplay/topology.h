#pragma once

// Reading and changing the Windows display configuration for the virtual monitors.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vexa_os/facade/display_config.h"

namespace vexa_os::windows::vdisplay {

// The current configuration for QueryDisplayConfig `flags`, in the order Windows gave it. No
// retry when the configuration grew between the size query and the query.
[[nodiscard]] std::optional<facade::DisplayConfig> query_display_config(
    facade::DisplayConfigApi& config, std::uint32_t flags);

// True when the path's target is the driver's monitor with `target_id`.
[[nodiscard]] bool monitor_device_path(facade::DisplayConfigApi& config,
                                       const facade::PathInfo& path, std::uint32_t target_id);

// The GDI name of a path's source, up to its first NUL; none when Windows does not tell it.
[[nodiscard]] std::optional<std::u16string> source_gdi_name(facade::DisplayConfigApi& config,
                                                            const facade::PathInfo& path);

// True when an earlier active path of `active` shows what the path at `index` shows: it shares
// the path's source, or it is of another adapter and its source stands at the same desktop
// origin, which is how Windows shows a copy across adapters.
[[nodiscard]] bool copies_earlier(const facade::DisplayConfig& active, std::size_t index);

// The GDI name of the monitor's own desktop source, when Windows shows the monitor as no copy of
// an earlier active path; none while it is off or a copy of another display.
[[nodiscard]] std::optional<std::u16string> monitor_desktop_name(facade::DisplayConfigApi& config,
                                                                 std::uint32_t target_id);

// What one repair pass asks of Windows for a monitor without a desktop of its own.
struct RepairPlan {
  // The active paths without the monitor's, and the monitor's path on a free source; empty when
  // only extending the desktop can help.
  std::vector<facade::PathInfo> paths;
  std::uint32_t source_id = 0;  // the free source given to the monitor
};

// The paths that give the monitor the first free source of its adapter. `is_monitor` tells the
// monitor's paths apart.
template <class IsMonitor>
[[nodiscard]] RepairPlan plan_repair(const facade::DisplayConfig& active,
                                     const std::vector<facade::PathInfo>& all,
                                     IsMonitor&& is_monitor);

// Asks Windows to give the monitor a desktop of its own: the supplied configuration with a free
// source, and the extended desktop when that is refused or impossible. Logs what Windows said;
// true when it accepted a change, which does not yet mean that the monitor has its desktop.
bool give_desktop(facade::DisplayConfigApi& config, std::uint32_t target_id, std::uint32_t width,
                  std::uint32_t height);

// --- template definition ---

template <class IsMonitor>
RepairPlan plan_repair(const facade::DisplayConfig& active,
                       const std::vector<facade::PathInfo>& all, IsMonitor&& is_monitor) {
  RepairPlan plan;
  std::vector<facade::PathInfo> kept;
  const facade::PathInfo* candidate = nullptr;
  // A source that shows the monitor as a copy is no free source for it.
  std::optional<std::uint32_t> copying_source;
  for (std::size_t i = 0; i < active.paths.size(); ++i) {
    const auto& path = active.paths[i];
    if (is_monitor(path)) {
      if (candidate) continue;
      candidate = &path;
      if (copies_earlier(active, i)) copying_source = path.source_info.id;
    } else {
      kept.push_back(path);
    }
  }
  if (!candidate) {
    for (const auto& path : all) {
      if (path.target_info.target_available && is_monitor(path)) {
        candidate = &path;
        break;
      }
    }
  }
  if (!candidate) return plan;

  const facade::Luid adapter = candidate->source_info.adapter_id;
  std::vector<std::uint32_t> used;
  if (copying_source) used.push_back(*copying_source);
  for (const auto& path : kept) {
    if (path.source_info.adapter_id == adapter) used.push_back(path.source_info.id);
  }
  const facade::PathInfo* free = nullptr;
  for (const auto& path : all) {
    if (path.source_info.adapter_id == adapter &&
        std::find(used.begin(), used.end(), path.source_info.id) == used.end()) {
      free = &path;
      break;
    }
  }
  if (!free) return plan;

  facade::PathInfo placed = *candidate;
  placed.source_info.id = free->source_info.id;
  placed.source_info.mode_info_idx = facade::kModeIdxInvalid;
  placed.target_info.mode_info_idx = facade::kModeIdxInvalid;
  placed.flags |= facade::kPathActive;
  kept.push_back(placed);
  plan.paths = std::move(kept);
  plan.source_id = free->source_info.id;
  return plan;
}

}  // namespace vexa_os::windows::vdisplay
