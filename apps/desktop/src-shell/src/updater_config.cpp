/*
 * Builds the updater's plug-in settings from the build definitions, falling back to the header's
 * default feed and key when either definition is absent.
 */
#include "updater_config.h"

#include <string>

namespace vexaro::updater {

PluginConfig plugin_config() {
#ifdef VEXARO_UPDATE_ENDPOINT
  const std::string endpoint = VEXARO_UPDATE_ENDPOINT;
#else
  const std::string endpoint(kDefaultEndpoint);
#endif
#ifdef VEXARO_UPDATE_PUBKEY
  const std::string pubkey = VEXARO_UPDATE_PUBKEY;
#else
  const std::string pubkey(kDefaultPublicKey);
#endif
  return PluginConfig{{endpoint}, pubkey, "passive"};
}

}  // namespace vexaro::updater
