#pragma once

#include <string_view>

#include "updater/plugin.h"
#include "vexa/base/json.h"
#include "vexa/base/result.h"

namespace vexaro::updater {

// The feed and the key of this build (build settings VEXARO_UPDATE_ENDPOINT and
// VEXARO_UPDATE_PUBKEY), by default the maker's feed and the project's update key.
inline constexpr std::string_view kDefaultEndpoint =
    "https://updates.vexaro.invalid/desktop/latest.json";
inline constexpr std::string_view kDefaultPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjMwMERGOTQyM0ZBN0JCQwpSV1M4ZS9vamxOOEFz"
    "K3ZOSGNwbnVjd0lraGJaRktGdkhaUCtvMit2Nkp5MlVvYUc5Z3lleDFyWgo=";

// The updater's name among the plug-ins of the application context.
inline constexpr std::string_view kPluginName = "updater";

// The updater's entry of the context's plug-in settings: {"endpoints": [the feed], "pubkey": the
// key, "windows": {"installMode": "passive"}}.
[[nodiscard]] vexa::json::Json plugin_settings();

// The configuration that an entry of that shape gives; fails for any other shape.
[[nodiscard]] vexa::Result<PluginConfig> read_plugin_config(const vexa::json::Json& settings);

}  // namespace vexaro::updater
