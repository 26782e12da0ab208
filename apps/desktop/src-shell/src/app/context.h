#pragma once

#include "webshell/application.h"
#include "webshell/capability.h"

// The parts of the generated application context that the program builds from its features.
namespace vexaro {

// The built-in operations both windows may call, and where the opener may send the user.
[[nodiscard]] webshell::Capability page_capability();

// The plug-ins' settings: the updater's alone, as the single-instance guard and the opener take
// none.
[[nodiscard]] webshell::PluginSettings plugin_settings();

}  // namespace vexaro
