/*
 * Reads the active and full display configurations through the DisplayConfigApi facade, finds the
 * virtual monitor's path by its target device path and decides whether that path already shows a
 * desktop of its own. give_desktop is the repair step: it builds a plan with plan_repair, offers
 * Windows that supplied configuration and falls back to the extend topology. Every call queries
 * afresh, so a caller polling monitor_desktop_name sees each change Windows makes.
 */
#include "windows/vdisplay/topology.h"

#include <algorithm>

#include "vexa/base/log.h"
#include "windows/vdisplay/requests.h"
#include "windows/wide_text.h"

namespace vexa_os::windows::vdisplay {
namespace {

constexpr std::string_view kLog = "vexa_os::windows::vdisplay";
// Applies exactly the supplied paths and modes while letting Windows adjust what the plan leaves
// open.
constexpr std::uint32_t kSuppliedFlags =
    facade::kSdcApply | facade::kSdcUseSuppliedDisplayConfig | facade::kSdcAllowChanges;  // 0x4A0
// Asks for Windows' own extend topology, which is why the call passes no paths and no modes.
constexpr std::uint32_t kExtendFlags = facade::kSdcApply | facade::kSdcTopologyExtend;  // 0x84

// Source ids are unique only within one adapter, so both parts must match.
bool same_source(const facade::PathInfo& a, const facade::PathInfo& b) {
  return a.source_info.adapter_id == b.source_info.adapter_id &&
         a.source_info.id == b.source_info.id;
}

// The desktop origin of the path's source, when the configuration holds its source mode.
std::optional<facade::PointL> source_origin(const facade::DisplayConfig& config,
                                            const facade::PathInfo& path) {
  const std::uint32_t index = path.source_info.mode_info_idx;
  // An index past the end of modes, or an entry that holds a target mode, gives no origin.
  if (index >= config.modes.size() || config.modes[index].info_type != facade::kModeInfoTypeSource)
    return std::nullopt;
  return config.modes[index].source_mode.position;
}

// Returns false when Windows refused to extend.
bool extend_desktop(facade::DisplayConfigApi& config) {
  const std::int32_t result = config.set_display_config({}, {}, kExtendFlags);
  if (result != facade::kErrorSuccess) {
    vexa::log::warn(kLog, "no se pudo extender el escritorio al monitor virtual (SetDisplayConfig {})",
                    result);
    return false;
  }
  return true;
}

}  // namespace

std::optional<facade::DisplayConfig> query_display_config(facade::DisplayConfigApi& config,
                                                          std::uint32_t flags) {
  const auto sizes = config.get_display_config_buffer_sizes(flags);
  if (!sizes) return std::nullopt;
  auto result = config.query_display_config(flags, *sizes);
  if (!result) return std::nullopt;
  // Entries beyond the counts from the size query are dropped, so neither vector is longer than
  // those counts.
  if (result->paths.size() > sizes->paths) result->paths.resize(sizes->paths);
  if (result->modes.size() > sizes->modes) result->modes.resize(sizes->modes);
  return result;
}

bool monitor_device_path(facade::DisplayConfigApi& config, const facade::PathInfo& path,
                         std::uint32_t target_id) {
  const auto device_path =
      config.get_target_device_path(path.target_info.adapter_id, path.target_info.id);
  if (!device_path) return false;
  // The device path is cut at its first NUL and converted to UTF-8 before matching; a path Windows
  // does not return counts as not the monitor.
  return is_driver_monitor_path(utf16_to_utf8(cut_at_nul(*device_path)), target_id);
}

std::optional<std::u16string> source_gdi_name(facade::DisplayConfigApi& config,
                                              const facade::PathInfo& path) {
  const auto name = config.get_source_name(path.source_info.adapter_id, path.source_info.id);
  if (!name) return std::nullopt;
  return std::u16string(cut_at_nul(*name));
}

bool copies_earlier(const facade::DisplayConfig& active, std::size_t index) {
  const facade::PathInfo& path = active.paths.at(index);
  const auto origin = source_origin(active, path);
  // Only paths before `index` count, so of two paths showing one image the later is the copy.
  // Example: path 0 on adapter A at origin (0,0) and path 1 on adapter B at (0,0) make path 1 a
  // copy; on the same adapter another source never counts, and without an origin for `index` no
  // cross-adapter match is made.
  return std::any_of(active.paths.begin(), active.paths.begin() + static_cast<std::ptrdiff_t>(index),
                     [&](const facade::PathInfo& earlier) {
                       if (same_source(earlier, path)) return true;
                       if (earlier.source_info.adapter_id == path.source_info.adapter_id)
                         return false;
                       return origin && source_origin(active, earlier) == origin;
                     });
}

std::optional<std::u16string> monitor_desktop_name(facade::DisplayConfigApi& config,
                                                   std::uint32_t target_id) {
  const auto active = query_display_config(config, facade::kQdcOnlyActivePaths);
  if (!active) return std::nullopt;
  for (std::size_t i = 0; i < active->paths.size(); ++i) {
    // Only the first active path with the monitor's target decides; a copy gives none, so a
    // polling caller keeps repairing.
    if (!monitor_device_path(config, active->paths[i], target_id)) continue;
    if (copies_earlier(*active, i)) return std::nullopt;
    return source_gdi_name(config, active->paths[i]);
  }
  return std::nullopt;
}

bool give_desktop(facade::DisplayConfigApi& config, std::uint32_t target_id, std::uint32_t width,
                  std::uint32_t height) {
  const auto active = query_display_config(config, facade::kQdcOnlyActivePaths);
  const auto all = query_display_config(config, facade::kQdcAllPaths);
  if (!active || !all) return false;

  // The plan takes the monitor's active path, or its first available path when it is inactive, and
  // moves it to a source of its adapter that no other active path uses.
  const RepairPlan plan = plan_repair(*active, all->paths, [&](const facade::PathInfo& p) {
    return monitor_device_path(config, p, target_id);
  });
  if (!plan.paths.empty()) {
    // The active modes go unchanged; the moved path carries invalid mode indices rather than its
    // old ones.
    const std::int32_t result = config.set_display_config(plan.paths, active->modes, kSuppliedFlags);
    if (result == facade::kErrorSuccess) {
      vexa::log::info(kLog, "monitor virtual {}x{}: Windows aceptó darle el origen {}", width,
                      height, plan.source_id);
      return true;
    }
    vexa::log::info(kLog,
                    "monitor virtual: Windows no aceptó darle el origen {} ({}); se extiende el "
                    "escritorio",
                    plan.source_id, result);
  }
  // Reached when there is no plan or Windows refused it; success here means only that Windows
  // accepted extending.
  if (!extend_desktop(config)) return false;
  vexa::log::info(kLog, "monitor virtual {}x{}: Windows aceptó extender el escritorio", width,
                  height);
  return true;
}

}  // namespace vexa_os::windows::vdisplay
