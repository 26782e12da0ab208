#include "core/events.h"

#include <algorithm>

#include "vexa/base/json.h"

namespace vexaro::events {

bool valid_event_name(std::string_view name) {
  // The emptiness check is needed because all_of is true on an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::string serialize_pairing_state(const PairingState& state) {
  using vexa::json::Json;
  const auto optional = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  Json out = Json::object();
  out["on"] = state.on;
  out["asking"] = optional(state.asking);
  out["code"] = optional(state.code);
  out["connected"] = state.connected;
  out["error"] = optional(state.error);
  return vexa::json::compact(out);
}

vexa::Status emit_remote(webshell::App& app, const PairingState& state) {
  return app.emit_all(kRemote, serialize_pairing_state(state));
}

}  // namespace vexaro::events
