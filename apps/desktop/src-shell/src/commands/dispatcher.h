#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/services.h"
#include "vexa/base/clock.h"
#include "vexa/base/env.h"
#include "webshell/app.h"

namespace vexaro {

// The page's command dispatcher, as the shell calls it on the event-loop thread. Returns false for
// a name it does not know: nothing ran and the shell answers "Command {} not found". Otherwise the
// command has replied, or, for `install_update`, will reply later from another thread.
bool invoke_handler(webshell::App& app, std::string_view command, std::string_view args_json,
                    std::string_view window, webshell::ReplyHandle reply);

namespace commands {

// Thread: any (read only).
// What the commands read of the machine rather than of the shell's states.
struct CommandEnv {
  // Measures how old the glasses' last pose is. Must outlive every call.
  const vexa::Clock& clock;
  // The native machine as IsWow64Process2 reports it; a failed query answers Other.
  std::function<vexa::env::Machine()> native_machine;
  // The configuration of the window "main" in the application context.
  std::optional<webshell::WindowConfig> main_window;
};

// The machine's clock and architecture and the context's main window.
[[nodiscard]] CommandEnv product_command_env();

// `invoke_handler` with the given environment.
bool dispatch(const CommandEnv& env, webshell::App& app, std::string_view command,
              std::string_view args_json, webshell::ReplyHandle reply);

// Answers `reply` with the phones as [{"id", "name", "lastSeen"}], in list order.
void reply_phone_list(const std::vector<PairedPhone>& phones, webshell::Reply& reply);

}  // namespace commands
}  // namespace vexaro
