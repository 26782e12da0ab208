#include "windows/vdisplay/arrange.h"

#include <vector>

#include "vexa/base/log.h"
#include "vexa_remote/display_layout.h"
#include "windows/numeric.h"
#include "windows/outputs.h"
#include "windows/vdisplay/topology.h"

namespace vexa_os::windows::vdisplay {
namespace {

constexpr std::string_view kLog = "vexa_os::windows::vdisplay";
constexpr std::uint32_t kSuppliedFlags =
    facade::kSdcApply | facade::kSdcUseSuppliedDisplayConfig | facade::kSdcAllowChanges;  // 0x4A0

}  // namespace

ArrangeTarget desktop_target(std::u16string device_name, const AnchoredPosition& p,
                             std::uint32_t primary_width) {
  return ArrangeTarget{
      .device_name = std::move(device_name),
      .x = round_to_i32(p.x + static_cast<double>(primary_width) / 2.0),
      .y = round_to_i32(p.y),
  };
}

bool arrange_displays(facade::DisplayApi& display, facade::DisplayConfigApi& config,
                      std::span<const DisplayPlacement> placements) {
  const auto outputs = enumerate_outputs(display);
  const DxgiOutput* primary = primary_output(outputs);
  if (!primary) return false;

  std::vector<vexa_remote::display_layout::LayoutItem> items;
  for (const auto& placement : placements) {
    const DxgiOutput* output = find_output(outputs, placement.id);
    if (!output) continue;
    items.push_back({
        .width = static_cast<double>(output->width),
        .height = static_cast<double>(output->height),
        .x = placement.x,
        .y = placement.y,
        .w = placement.w,
        .h = placement.h,
        .id = placement.id,
    });
  }
  if (items.empty()) return false;

  const auto positions = vexa_remote::display_layout::layout_around_anchor(
      items, primary->id, static_cast<double>(primary->width),
      static_cast<double>(primary->height));
  std::vector<ArrangeTarget> targets;
  for (const auto& position : positions) {
    const DxgiOutput* output = find_output(outputs, position.id);
    if (!output) continue;
    targets.push_back(desktop_target(std::u16string(output->name()),
                                     {position.id, position.x, position.y}, primary->width));
  }

  auto active = query_display_config(config, facade::kQdcOnlyActivePaths);
  if (!active) return false;
  const bool changed = place_sources(*active, targets, [&](const facade::PathInfo& path) {
    return source_gdi_name(config, path);
  });
  if (!changed) return false;
  const std::int32_t result = config.set_display_config(active->paths, active->modes, kSuppliedFlags);
  if (result != facade::kErrorSuccess) {
    vexa::log::warn(kLog, "no se pudieron ordenar las pantallas (SetDisplayConfig {})", result);
    return false;
  }
  return true;
}

}  // namespace vexa_os::windows::vdisplay
