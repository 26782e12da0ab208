#include "commands/shell_commands.h"

#include "core/windows.h"
#include "settings/settings.h"
#include "vexa/base/json.h"

namespace vexaro::commands {
namespace {

constexpr double kFullMinWidth = 940;
constexpr double kFullMinHeight = 640;
constexpr double kFullWidth = 1200;
constexpr double kFullHeight = 780;

struct WindowSizes {
  double min_width, min_height, width, height;
};

WindowSizes sizes_for(const webshell::WindowConfig& config, bool compact) {
  if (!compact) return {kFullMinWidth, kFullMinHeight, kFullWidth, kFullHeight};
  // Each minimum falls back to the configured size on its own axis.
  return {config.min_width.value_or(config.width), config.min_height.value_or(config.height),
          config.width, config.height};
}

}  // namespace

Answer set_compact(webshell::App& app, const std::optional<webshell::WindowConfig>& main_config,
                   bool compact) {
  if (main_config && app.has_window(windows::kMain)) {
    const WindowSizes sizes = sizes_for(*main_config, compact);
    // The minimum goes first so that a smaller size is not held up by the old minimum. Each step
    // is tried even when the one before failed.
    (void)app.set_window_min_size(windows::kMain, sizes.min_width, sizes.min_height);
    (void)app.set_window_size(windows::kMain, sizes.width, sizes.height);
    (void)app.center_window(windows::kMain);
  }
  return "null";
}

Answer get_settings(webshell::App& app) {
  return settings::serialize_settings(settings::settings_snapshot(app));
}

Answer set_launch_at_login(bool /*on*/) {
  return vexa::fail("arranque al inicio: aún no portado a esta plataforma");
}

Answer get_launch_at_login() { return "false"; }

Answer request_permission(const std::string& /*kind*/) { return "null"; }

Answer permissions_status() {
  vexa::json::Json status = vexa::json::Json::object();
  status["screenRecording"] = true;
  status["accessibility"] = true;
  status["systemAudio"] = true;
  return vexa::json::compact(status);
}

Answer quit(webshell::App& app) {
  app.request_exit(0);
  return "null";
}

}  // namespace vexaro::commands
