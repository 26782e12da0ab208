#pragma once

#include <string_view>

#include "webshell/app.h"

// The program's windows and its notification-area icon, as every part of the shell names them.
namespace vexaro::windows {

inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kPopover = "popover";
inline constexpr std::string_view kTrayId = "vexa-tray";

void set_tray_visible(webshell::App& app, bool visible);
// Any thread.
void show_main_window(webshell::App& app);

}  // namespace vexaro::windows

namespace vexaro {

// The main window as the context configures it.
[[nodiscard]] webshell::WindowConfig main_window_config();

}  // namespace vexaro
