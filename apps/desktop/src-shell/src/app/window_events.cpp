/*
 * Handles the shell's event-loop callbacks so the program stays alive in the notification area. An
 * exit request runs on_app_exit, which stops the remote host and, when glasses are connected,
 * writes that device's bias file. Closing the main window is prevented and the window hidden
 * instead. Tray menu ids open the main window or exit with code 0. A left-button release toggles
 * the popover, and a second start logs and shows the main window.
 */
#include "app/window_events.h"

#include "core/services.h"
#include "glasses/link.h"
#include "vexa/base/log.h"

namespace vexaro::windows {
namespace {
constexpr std::string_view kLogTarget = "vexa_app_lib::windows";
}  // namespace

void on_run_event(webshell::App& app, webshell::RunEvent& event) {
  using Kind = webshell::RunEvent::Kind;
  if (event.kind == Kind::ExitRequested) {
    on_app_exit(app);
  } else if (event.kind == Kind::CloseRequested && event.label == kMain) {
    // With no prevent callback the close is not stopped, but the window is still hidden.
    if (event.prevent) event.prevent();
    (void)app.hide_window(kMain);
  }
}

void on_app_exit(webshell::App& app) {
  app.state<Services>().remote->stop_remote_host(app);
  auto& glasses = app.state<link::GlassesLink>();
  if (auto device = glasses.current_device()) app.state<Services>().workspace->write_bias_file(*device);
}

void on_tray_menu_event(webshell::App& app, std::string_view menu_id) {
  if (menu_id == "open") {
    show_main_window(app);
  } else if (menu_id == "quit") {
    app.request_exit(0);
  }
}

void on_tray_icon_event(webshell::App& app, const webshell::TrayIconEvent& event) {
  using Kind = webshell::TrayIconEvent::Kind;
  // Only a left-button release counts; presses and other buttons are ignored.
  if (event.kind != Kind::Click || event.button != webshell::MouseButton::Left ||
      event.state != webshell::ButtonState::Up)
    return;
  if (!app.has_window(kPopover)) return;
  // Unknown visibility counts as hidden, so the popover is shown and focused.
  if (app.is_window_visible(kPopover).value_or(false)) {
    (void)app.hide_window(kPopover);
  } else {
    (void)app.show_window(kPopover);
    (void)app.focus_window(kPopover);
  }
}

void on_second_instance(webshell::App& app, std::vector<std::string> /*args*/,
                        std::string /*cwd*/) {
  // One line, so that whoever started the program again can see where it went.
  vexa::log::info(kLogTarget, "segundo inicio: se muestra la ventana principal");
  show_main_window(app);
}
}  // namespace vexaro::windows
