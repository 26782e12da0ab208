#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/windows.h"
#include "webshell/app.h"

// The handlers that keep the program in the notification area: closing "main" only hides it,
// the icon toggles "popover", and the exit runs one clean-up.
namespace vexaro::windows {

void on_run_event(webshell::App& app, webshell::RunEvent& event);
void on_app_exit(webshell::App& app);
void on_tray_menu_event(webshell::App& app, std::string_view menu_id);
void on_tray_icon_event(webshell::App& app, const webshell::TrayIconEvent& event);
void on_second_instance(webshell::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace vexaro::windows
