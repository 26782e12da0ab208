/*
 * Stores one setting, sends the updated record as an event, then carries out the single side
 * effect its kind has. Those effects are tray visibility, follow mode on the current device, or
 * starting or stopping the remote host. Any other kind is only stored and emitted.
 */
#include "commands/set_setting.h"

#include "core/services.h"
#include "core/windows.h"
#include "glasses/link.h"

namespace vexaro::commands {

void set_setting(webshell::App& app, const settings::Setting& setting) {
  const settings::Settings copy = app.state<settings::Store>().change(
      [&](settings::Settings& s) { settings::apply(s, setting); });
  (void)settings::emit_settings(app, copy);

  // The emit result is ignored, so the side effects below run whether or not the event went out.
  if (const auto* menu_bar = std::get_if<settings::MenuBar>(&setting)) {
    windows::set_tray_visible(app, menu_bar->value);
  } else if (const auto* follow = std::get_if<settings::Follow>(&setting)) {
    if (auto device = app.state<link::GlassesLink>().current_device())
      app.state<Services>().workspace->set_follow(*device, follow->value);
  } else if (const auto* remote = std::get_if<settings::RemoteOn>(&setting)) {
    auto& service = *app.state<Services>().remote;
    if (remote->value) {
      service.start_remote_host(app);
    } else {
      service.stop_remote_host(app);
    }
  }
}

}  // namespace vexaro::commands
