#pragma once

#include <string_view>

#include "webshell/application.h"
#include "webshell/capability.h"

// Values of the generated application context that the shell's code reads.
namespace vexaro {

inline constexpr std::string_view kAppIdentifier = "app.vexaro.desktop";
inline constexpr std::string_view kProductName = "Vexaro";
inline constexpr std::string_view kAppVersion = "0.1.0";

// The page's policy; the shell adds the script bundle's hash to script-src when it serves the
// entry document. This shell serves no asset protocol, so img-src names no origin for one.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; script-src 'self'";

// The built-in operations both windows may call, and where the opener may send the user.
[[nodiscard]] webshell::Capability page_capability();

// The plug-ins' settings: the updater's alone, as the single-instance guard and the opener take
// none.
[[nodiscard]] webshell::PluginSettings plugin_settings();

}  // namespace vexaro
