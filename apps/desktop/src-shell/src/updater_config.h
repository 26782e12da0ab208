#pragma once

#include <string_view>

#include "updater_plugin.h"

namespace vexaro::updater {

// The feed and the key of this build (build settings VEXARO_UPDATE_ENDPOINT and
// VEXARO_UPDATE_PUBKEY), by default the maker's feed and the project's update key.
inline constexpr std::string_view kDefaultEndpoint =
    "https://updates.vexaro.invalid/desktop/latest.json";
inline constexpr std::string_view kDefaultPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjMwMERGOTQyM0ZBN0JCQwpSV1M4ZS9vamxOOEFz"
    "K3ZOSGNwbnVjd0lraGJaRktGdkhaUCtvMit2Nkp5MlVvYUc5Z3lleDFyWgo=";

// The updater's plug-in settings of the application context.
[[nodiscard]] PluginConfig plugin_config();

}  // namespace vexaro::updater
