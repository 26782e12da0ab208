/*
 * Turns the monitor model and the driver status into the JSON the page receives. Each row, whether
 * a live monitor or an offered resolution, gets the same width, height, shape, name and sharpest
 * fields from add_resolution_fields. resolution_shape picks the shape by the nearest ratio on a
 * log scale.
 */
#include "monitors/state.h"

#include <array>
#include <cmath>
#include <functional>

#include "tarnu/resolution.h"

namespace vexaro::monitors {
namespace {

using vexa::json::Json;
namespace model = vexa_render::monitors;

struct Offered {
  std::uint32_t width;
  std::uint32_t height;
};

// The fixed list offered to the page, in this order: the landscape sizes first, then the four
// portrait ones.
constexpr std::array<Offered, 13> kResolutions = {{
    {1280, 720},
    {1600, 900},
    {1920, 1080},
    {2560, 1440},
    {3200, 1800},
    {3840, 2160},
    {2560, 1080},
    {3440, 1440},
    {3840, 1080},
    {720, 1280},
    {900, 1600},
    {1080, 1920},
    {1440, 2560},
}};

void add_resolution_fields(Json& row, std::uint32_t width, std::uint32_t height) {
  row["width"] = width;
  row["height"] = height;
  row["shape"] = std::string(resolution_shape(width, height));
  row["name"] = tarnu::resolution::resolution_label(width, height);
  row["sharpest"] = width == 1280 && height == 720;
}

}  // namespace

std::string_view driver_status_text(DriverStatus status) {
  switch (status) {
    case DriverStatus::Ready: return "ready";
    case DriverStatus::Missing: return "missing";
    case DriverStatus::Installing: return "installing";
    case DriverStatus::Declined: return "declined";
    case DriverStatus::Failed: return "failed";
  }
  // Reached only for a value outside the five enumerators.
  return "failed";
}

std::string_view resolution_shape(std::uint32_t width, std::uint32_t height) {
  struct Target {
    float ratio;
    std::string_view shape;
  };
  const std::array<Target, 4> targets = {{{16.0F / 9.0F, "standard"},
                                          {21.0F / 9.0F, "ultrawide"},
                                          {32.0F / 9.0F, "ultrawide"},
                                          {9.0F / 16.0F, "vertical"}}};
  // A zero side counts as 1, so the ratio stays finite: 0x1080 gives 1/1080, which comes out
  // vertical.
  const float w = static_cast<float>(width == 0 ? 1 : width);
  const float h = static_cast<float>(height == 0 ? 1 : height);
  const float ratio = w / h;
  std::string_view best = targets[0].shape;
  // The distance is |log(ratio / target)|, so being twice too wide weighs the same as being twice
  // too narrow. Example: 2560x1080 is 2.370, which is 0.016 from 21:9 (2.333) and 0.288 from 16:9,
  // so it is ultrawide. The strict < keeps the earlier target on a tie.
  float best_distance = std::fabs(std::log(ratio / targets[0].ratio));
  for (std::size_t i = 1; i < targets.size(); ++i) {
    const float distance = std::fabs(std::log(ratio / targets[i].ratio));
    if (distance < best_distance) {
      best_distance = distance;
      best = targets[i].shape;
    }
  }
  return best;
}

Json build_monitors_state(const model::MonitorModel& state, DriverStatus driver,
                          const std::function<bool()>& is_arm64) {
  const auto& list = model::active_list(state);
  Json monitors = Json::array();
  for (const model::SavedMonitor& monitor : list) {
    Json row = Json::object();
    row["id"] = monitor.key;
    add_resolution_fields(row, monitor.width, monitor.height);
    monitors.push_back(std::move(row));
  }
  Json resolutions = Json::array();
  for (const Offered& offered : kResolutions) {
    Json row = Json::object();
    add_resolution_fields(row, offered.width, offered.height);
    resolutions.push_back(std::move(row));
  }
  const std::uint64_t room = model::monitor_cap(state);
  Json out = Json::object();
  out["monitors"] = std::move(monitors);
  out["room"] = room;
  // The && stops before is_arm64 when the list is already full; canRemove is false with a single
  // row, so the page cannot remove the last monitor.
  out["canAdd"] = list.size() < room && !is_arm64();
  out["canRemove"] = list.size() > 1;
  out["anchor"] = model::active_anchor(state) == model::Anchor::Space ? "space" : "screen";
  out["resolutions"] = std::move(resolutions);
  out["driver"] = std::string(driver_status_text(driver));
  return out;
}

}  // namespace vexaro::monitors
