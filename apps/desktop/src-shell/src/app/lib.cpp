#include "app/lib.h"

#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/assets.h"
#include "app/context.h"
#include "app/crash_reporter.h"
#include "app/feature_services.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "commands/dispatcher.h"
#include "core/context.h"
#include "core/platform.h"
#include "core/services.h"
#include "core/states.h"
#include "glasses/link.h"
#include "monitors/driver_helper.h"
#include "monitors/workspace.h"
#include "remote/remote.h"
#include "vexa/base/env.h"
#include "vexa/base/fatal.h"
#include "vexa/base/line_sink.h"

namespace vexaro {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

// Builds the context on a thread of its own with a large stack, as the context is one very large
// constant. None when the thread could not build it.
std::optional<webshell::Context> build_context_on_own_thread(
    const std::function<webshell::Context()>& generate) {
  struct Job {
    const std::function<webshell::Context()>* generate;
    std::optional<webshell::Context> context;
  } job{&generate, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* own = static_cast<Job*>(arg);
        try {
          own->context = (*own->generate)();
        } catch (...) {
          // Leaves the context unbuilt; the start-up reports it.
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) vexa::fatal("no se pudo iniciar el hilo del contexto");
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

// The log people read: "logs/vexaro.log" in the application's folder of the local data folder.
std::optional<std::filesystem::path> log_file() {
  const auto local = vexa::env::local_app_data();
  if (!local) return std::nullopt;
  return *local / kAppIdentifier / "logs" / "vexaro.log";
}

// A plug-in that cannot be built from the context ends the start-up.
[[noreturn]] void plugin_failed(std::string_view error) {
  vexa::fatal(fmt::format("error while running Vexaro: {}", error));
}

}  // namespace

void register_states(webshell::App& app) {
  auto env = updater::product_updater_env(plugin_settings());
  if (!env) plugin_failed(env.error());
  register_states(app, std::move(*env));
}

void register_states(webshell::App& app, updater::UpdaterEnv updater_env) {
  register_states(app, std::move(updater_env),
                  crash::Reporter::start(crash::kDsn, crash::kRelease));
}

void register_states(webshell::App& app, updater::UpdaterEnv updater_env,
                     std::shared_ptr<crash::ErrorReports> reports) {
  // The shell itself leaves nothing behind the process (no child processes, no icon that
  // outlives it), so the program's exit clean-up is all an install has to run first.
  updater_env.before_exit = windows::on_app_exit;
  auto updates = std::make_shared<Updates>();
  // The third plug-in, after the shell's single-instance guard and opener.
  auto made = updater::Updater::create(app, std::move(updater_env), updates);
  if (!made) plugin_failed(made.error());
  app.manage(std::make_shared<link::GlassesLink>());
  app.manage(std::make_shared<Remote>());
  app.manage(updates);
  app.manage(std::make_shared<pcvr::State>());
  app.manage(std::make_shared<mocap::State>());
  // The one platform of this process, shared by the monitor workspace and the remote host.
  auto machine = platform::Platform::create();
  auto workspace = monitors::windows_workspace(app, machine);
  Services services;
  services.remote = remote::app_remote_host(machine, workspace, std::move(reports));
  services.workspace = std::move(workspace);
  services.updater = std::make_shared<AppUpdater>(std::move(*made));
  services.pcvr =
      std::make_shared<AppPcvr>(std::make_unique<pcvr::Pcvr>(app, product_pcvr_machine(machine)));
  services.mocap = std::make_shared<AppMocap>(product_mocap(app));
  app.manage(std::make_shared<Services>(std::move(services)));
}

void stop_workers(webshell::App& app) {
  stop_setup_workers(app);
  if (app.has_state<Services>()) app.state<Services>().mocap->stop();
}

webshell::Context generate_context() {
  webshell::Context context;
  context.identifier = std::string(kAppIdentifier);
  context.product_name = std::string(kProductName);
  context.version = std::string(kAppVersion);
  context.windows = {main_window_config()};
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.script_hash = std::string(assets::script_hash());
  context.asset = assets::lookup;
  context.default_window_icon = assets::default_window_icon();
  context.capability = page_capability();
  context.plugins = plugin_settings();
  return context;
}

webshell::Handlers program_handlers() {
  webshell::Handlers handlers;
  handlers.invoke = invoke_handler;
  handlers.setup = setup;
  handlers.on_run_event = windows::on_run_event;
  handlers.on_menu_event = windows::on_tray_menu_event;
  handlers.on_tray_icon_event = windows::on_tray_icon_event;
  handlers.on_second_instance = windows::on_second_instance;
  return handlers;
}

bool is_display_driver_run(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == "--display-driver";
}

int run(const std::vector<std::string>& args) {
  return run(args, Startup{generate_context, webshell::build_application});
}

int run(const std::vector<std::string>& args, const Startup& startup) {
  if (is_display_driver_run(args))
    return driver_setup_main({args.begin() + 1, args.end()});

  const vexa::log::LineSink log({.file = log_file()}, vexa::log::Level::Info);

  const auto reporter = crash::Reporter::start(crash::kDsn, crash::kRelease);
  reporter->report_fatal_stops();

  auto context = build_context_on_own_thread(startup.generate_context);
  if (!context) {
    std::fputs("vexaro: the application context failed during creation\n", stderr);
    return 101;
  }

  // The updater takes its settings from the context, which the shell then keeps.
  auto updater_env = updater::product_updater_env(context->plugins);
  if (!updater_env) plugin_failed(updater_env.error());
  auto application = startup.build_application(std::move(*context), program_handlers());
  if (!application) vexa::fatal("error while running Vexaro: " + application.error());
  register_states((*application)->app(), std::move(*updater_env), reporter);
  const int code = (*application)->run();
  stop_workers((*application)->app());
  return code;
}

}  // namespace vexaro
