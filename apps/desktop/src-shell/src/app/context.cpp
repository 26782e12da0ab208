#include "app/context.h"

#include <string>

#include "core/windows.h"
#include "updater/config.h"

namespace vexaro {

webshell::Capability page_capability() {
  namespace op = webshell::op;
  webshell::Capability capability;
  capability.windows = {std::string(windows::kMain), std::string(windows::kPopover)};
  // What the page uses of the granted families and window actions; resizing, minimising and
  // other moves are refused.
  for (const auto operation : {op::kListen, op::kListWindows, op::kShow, op::kHide, op::kSetFocus,
                               op::kStartDragging, op::kToggleMaximize, op::kOpenUrl})
    capability.operations.emplace_back(operation);
  capability.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return capability;
}

webshell::PluginSettings plugin_settings() {
  return {{std::string(updater::kPluginName), updater::plugin_settings()}};
}

}  // namespace vexaro
