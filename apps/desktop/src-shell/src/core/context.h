#pragma once

#include <string_view>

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

}  // namespace vexaro
