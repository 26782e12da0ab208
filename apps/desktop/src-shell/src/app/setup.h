#pragma once

#include "vexa/base/result.h"
#include "webshell/app.h"

namespace vexaro {

// Finishes the application once the event loop is ready: settings, popover, icon, workers.
vexa::Status setup(webshell::App& app);

// Stops the workers that setup started and PC VR's own threads, and waits for them;
// after the event loop has ended, before the app and its services go.
void stop_setup_workers(webshell::App& app);

// The popover window and the notification-area icon as setup creates them.
[[nodiscard]] webshell::WindowConfig popover_window_config();
[[nodiscard]] webshell::TrayConfig tray_config();

}  // namespace vexaro
