/*
 * Maps guide steps to and from their page names through one table indexed by the enum's byte
 * value. It also turns a MocapStatus into the JSON record the page reads, with every key present
 * and empty optionals written as null.
 */
#include "mocap/status.h"

#include <array>

namespace vexaro::mocap {
namespace {

using vexa::json::Json;

// The order must match MocapStep's values. None is 10, one past the end, so it gets no name and
// becomes null in the record.
constexpr std::array<std::string_view, 10> kStepNames = {
    "camera", "lens",         "pair",  "no-phone", "power",
    "light",  "light-failed", "place", "ready",    "learn",
};

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::optional<std::string_view> step_name(MocapStep step) {
  const auto index = static_cast<std::size_t>(step);
  if (index >= kStepNames.size()) return std::nullopt;
  return kStepNames[index];
}

std::optional<MocapStep> step_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStepNames.size(); ++i) {
    // A match returns its index as the step, so "place" at index 7 gives Place.
    if (kStepNames[i] == name) return static_cast<MocapStep>(i);
  }
  return std::nullopt;
}

MocapStatus empty_mocap_status() { return MocapStatus{}; }

Json mocap_status_json(const MocapStatus& status) {
  Json out = Json::object();
  out["phone"] = optional_text(status.phone);
  out["permission"] = status.permission;
  out["camera"] = optional_text(status.camera);
  out["cameras"] = Json::array();
  for (const auto& name : status.cameras) out["cameras"].push_back(name);
  out["fixedExposure"] = status.fixed_exposure;
  const auto name = step_name(status.step);
  out["step"] = name ? Json(std::string(*name)) : Json(nullptr);
  out["views"] = status.views;
  out["fps"] = status.fps;
  out["seeing"] = status.seeing;
  return out;
}

std::string serialize_mocap_status(const MocapStatus& status) {
  return vexa::json::compact(mocap_status_json(status));
}

}  // namespace vexaro::mocap
