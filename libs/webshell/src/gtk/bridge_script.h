#pragma once

#include <string_view>

namespace webshell::gtk {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "vexa";

// The script placed in every window's page before the page's own scripts. It defines
// window.__VEXA_SHELL__ (commands, events, window operations), the event entry point the shell
// calls, and the opener's link handling.
[[nodiscard]] std::string_view bridge_script();

// The fixed body the shell runs to hand an event to the page; `event` and `payload` (JSON text)
// arrive as arguments, never as script text.
inline constexpr std::string_view kDeliverBody =
    "return window.__VEXA_SHELL_DELIVER__(event, payload);";

}  // namespace webshell::gtk
