#pragma once

#include <string>
#include <string_view>
#include <vector>

// Windows command lines: one string that the started program splits into its arguments.
namespace vexa_os::windows {

// The argument as the Windows rules need it: in double quotes when it holds a blank, a tab or a
// quote, is empty, or `always`; backslashes before a quote and at the end doubled.
[[nodiscard]] std::string quote_argument(std::string_view argument, bool always = false);

// Splits a command line into arguments as a started program reads them (quotes group, `\"` is a
// quote, backslashes before a quote are halved, `""` inside quotes is one quote).
[[nodiscard]] std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace vexa_os::windows
