#pragma once

#include <optional>
#include <string>

#include "vexa/base/result.h"
#include "webshell/app.h"

// The commands that concern the shell itself: the main window's size, the settings record, start
// at login, permissions and quitting. Each runs on the event-loop thread.
namespace vexaro::commands {

// A command's answer: the JSON text of its success reply, or the message of its error reply.
using Answer = vexa::Result<std::string>;

// Sizes the main window for the compact or the full view and centres it. `main_config` is the
// configuration of "main" in the application context; without it, or without an open "main",
// nothing changes. A window that refuses a size is left as it is.
Answer set_compact(webshell::App& app, const std::optional<webshell::WindowConfig>& main_config,
                   bool compact);
Answer get_settings(webshell::App& app);
// Start at login is not ported: the answer is always the error.
Answer set_launch_at_login(bool on);
Answer get_launch_at_login();
// No prompt is shown: this platform grants all three permissions.
Answer request_permission(const std::string& kind);
Answer permissions_status();
// The exit clean-up runs when the shell delivers the exit-requested run event.
Answer quit(webshell::App& app);

}  // namespace vexaro::commands
