#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webshell/app.h"

// The handlers that keep the program in the notification area: closing "main" only hides it,
// the icon toggles "popover", and the exit runs one clean-up.
namespace vexaro::windows {

inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kPopover = "popover";
inline constexpr std::string_view kTrayId = "vexa-tray";

void on_run_event(webshell::App& app, webshell::RunEvent& event);
void on_app_exit(webshell::App& app);
void on_tray_menu_event(webshell::App& app, std::string_view menu_id);
void on_tray_icon_event(webshell::App& app, const webshell::TrayIconEvent& event);
void on_second_instance(webshell::App& app, std::vector<std::string> args, std::string cwd);
void set_tray_visible(webshell::App& app, bool visible);
// Any thread.
void show_main_window(webshell::App& app);

}  // namespace vexaro::windows
