/*
 * Builds the updater's entry in the plug-in settings, taking its endpoint and key from build
 * definitions or from the defaults, and reads such an entry back into a PluginConfig. Each field's
 * JSON type is checked, and the first missing or mistyped field fails the read with a text that
 * names it.
 */
#include "updater/config.h"

#include <algorithm>
#include <string>

namespace vexaro::updater {

using vexa::json::Json;

Json plugin_settings() {
#ifdef VEXARO_UPDATE_ENDPOINT
  // A build definition, when given, replaces the default feed.
  const std::string endpoint = VEXARO_UPDATE_ENDPOINT;
#else
  const std::string endpoint(kDefaultEndpoint);
#endif
#ifdef VEXARO_UPDATE_PUBKEY
  const std::string pubkey = VEXARO_UPDATE_PUBKEY;
#else
  const std::string pubkey(kDefaultPublicKey);
#endif
  Json settings = Json::object();
  // The built entry always has exactly one endpoint.
  settings["endpoints"] = Json::array({endpoint});
  settings["pubkey"] = pubkey;
  // The installer runs with a progress window and asks nothing.
  settings["windows"]["installMode"] = "passive";
  return settings;
}

vexa::Result<PluginConfig> read_plugin_config(const Json& settings) {
  if (!settings.is_object()) return vexa::fail("the updater's settings are not a JSON object");
  PluginConfig config;
  const auto endpoints = settings.find("endpoints");
  // An empty array passes this check and gives a configuration with no endpoints.
  if (endpoints == settings.end() || !endpoints->is_array() ||
      !std::all_of(endpoints->begin(), endpoints->end(), [](const Json& e) { return e.is_string(); }))
    return vexa::fail("the updater's settings have no list of texts \"endpoints\"");
  for (const Json& endpoint : *endpoints) config.endpoints.push_back(endpoint.get<std::string>());
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string())
    return vexa::fail("the updater's settings have no text \"pubkey\"");
  config.pubkey = pubkey->get<std::string>();
  const Json* mode = nullptr;
  // A missing or non-object "windows" leaves `mode` null, which fails below.
  if (const auto windows = settings.find("windows"); windows != settings.end() && windows->is_object())
    if (const auto found = windows->find("installMode"); found != windows->end()) mode = &*found;
  if (mode == nullptr || !mode->is_string())
    return vexa::fail("the updater's settings have no text \"windows\".\"installMode\"");
  config.install_mode = mode->get<std::string>();
  return config;
}

}  // namespace vexaro::updater
