/*
 * Shows, focuses or hides the program's windows and tray icon by their shared names, dropping the
 * results, and gives the main window its fixed configuration.
 */
#include "core/windows.h"

#include <string>

#include "core/context.h"

namespace vexaro::windows {

void set_tray_visible(webshell::App& app, bool visible) {
  (void)app.set_tray_visible(kTrayId, visible);
  // Hiding the icon hides the popover too; showing it leaves the popover as it is.
  if (!visible) (void)app.hide_window(kPopover);
}

void show_main_window(webshell::App& app) {
  (void)app.show_window(kMain);
  (void)app.focus_window(kMain);
}

}  // namespace vexaro::windows

namespace vexaro {

webshell::WindowConfig main_window_config() {
  webshell::WindowConfig config;
  config.label = std::string(windows::kMain);
  config.url = "index.html";
  config.title = std::string(kProductName);
  config.width = 440;
  config.height = 600;
  config.min_width = 400;
  config.min_height = 540;
  config.transparent = true;
  return config;
}

}  // namespace vexaro
