#pragma once

#include <string_view>

// Values of the generated application context that the shell's code reads.
namespace vexaro {

inline constexpr std::string_view kAppIdentifier = "app.vexaro.desktop";
inline constexpr std::string_view kProductName = "Vexaro";
inline constexpr std::string_view kAppVersion = "0.1.0";

}  // namespace vexaro
