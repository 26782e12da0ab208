#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/json.h"

// What the page sees of motion capture: the guide's step and the status record of "vexa://mocap".
namespace vexaro::mocap {

// The calibration guide's step, one byte for the phone and a name for the page.
enum class MocapStep : std::uint8_t {
  Camera = 0,
  Lens = 1,
  Pair = 2,
  NoPhone = 3,
  Power = 4,
  Light = 5,
  LightFailed = 6,
  Place = 7,
  Ready = 8,
  Learn = 9,
  None = 10,  // no step yet; null for the page, never sent to the phone
};

// "camera", "lens"...; none for None.
[[nodiscard]] std::optional<std::string_view> step_name(MocapStep step);
[[nodiscard]] std::optional<MocapStep> step_from_name(std::string_view name);

struct MocapStatus {
  std::optional<std::string> phone;   // none: no session
  std::string permission;             // "granted" with a session, "" without
  std::optional<std::string> camera;  // the computer camera in use
  std::vector<std::string> cameras;   // the computer's cameras
  bool fixed_exposure = false;
  MocapStep step = MocapStep::None;
  std::uint8_t views = 0;  // photos the phone took for its lens
  std::uint32_t fps = 0;
  bool seeing = false;  // the camera sees the controllers
  bool operator==(const MocapStatus&) const = default;
};

// The status with no session.
[[nodiscard]] MocapStatus empty_mocap_status();

// Keys in the page's order: phone, permission, camera, cameras, fixedExposure, step, views, fps,
// seeing.
[[nodiscard]] vexa::json::Json mocap_status_json(const MocapStatus& status);
[[nodiscard]] std::string serialize_mocap_status(const MocapStatus& status);

}  // namespace vexaro::mocap
