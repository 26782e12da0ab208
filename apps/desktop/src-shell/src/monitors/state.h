#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "vexa/base/json.h"
#include "vexa_render/monitors/monitor_model.h"

// The monitor set as the page sees it: the `monitors` command's reply and the payload of
// "vexa://monitors".
namespace vexaro::monitors {

// Whether the virtual display driver is there, as the page is told.
enum class DriverStatus : std::uint8_t {
  Ready = 0,       // its device opens
  Missing = 1,     // its device does not open
  Installing = 2,  // an install thread runs
  Declined = 3,    // the user refused the administrator prompt
  Failed = 4,      // the install did not run, ended with an error, or the driver did not show up
};

[[nodiscard]] std::string_view driver_status_text(DriverStatus status);

// "standard", "ultrawide" or "vertical": the nearest of 16:9, 21:9, 32:9 and 9:16.
[[nodiscard]] std::string_view resolution_shape(std::uint32_t width, std::uint32_t height);

// {monitors, room, canAdd, canRemove, anchor, resolutions, driver}. `is_arm64` is asked only when
// the list has room.
[[nodiscard]] vexa::json::Json build_monitors_state(
    const vexa_render::monitors::MonitorModel& model, DriverStatus driver,
    const std::function<bool()>& is_arm64);

}  // namespace vexaro::monitors
