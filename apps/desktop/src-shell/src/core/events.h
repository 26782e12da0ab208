#pragma once

#include <string>
#include <string_view>

#include "core/states.h"
#include "vexa/base/result.h"
#include "webshell/app.h"

// The "vexa://" events: each carries the whole current state of its topic as compact JSON.
namespace vexaro::events {

inline constexpr std::string_view kMonitors = "vexa://monitors";
inline constexpr std::string_view kSettings = "vexa://settings";
inline constexpr std::string_view kRemote = "vexa://remote";
inline constexpr std::string_view kMocap = "vexa://mocap";
inline constexpr std::string_view kPcvr = "vexa://pcvr";
inline constexpr std::string_view kUpdate = "vexa://update";
inline constexpr std::string_view kTracking = "vexa://tracking";
inline constexpr std::string_view kPose = "vexa://pose";

// The shell accepts only names of ASCII letters, digits and "-", "/", ":", "_".
[[nodiscard]] bool valid_event_name(std::string_view name);

[[nodiscard]] std::string serialize_pairing_state(const PairingState& state);
// Sends "vexa://remote"; a failed send is the caller's to drop.
vexa::Status emit_remote(webshell::App& app, const PairingState& state);

}  // namespace vexaro::events
