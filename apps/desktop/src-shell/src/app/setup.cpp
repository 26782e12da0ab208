/*
 * Finishes start-up once the event loop is ready. It loads settings into a store, points the
 * glasses link at its folder and creates the popover, plus the tray when a bundle icon exists. It
 * then starts the background workers, and the remote host when settings ask for it. start_worker
 * creates the SetupWorkers state on first use and records each handle under its mutex.
 * stop_setup_workers later takes the whole list, asks every worker to stop, stops PC VR, then
 * waits for them. A failed window or tray returns its error, and a failed required worker ends the
 * process.
 */
#include "app/setup.h"

#include <cstdio>
#include <mutex>
#include <vector>
#include <stop_token>

#include "core/services.h"
#include "core/windows.h"
#include "glasses/link.h"
#include "settings/settings.h"
#include "vexa/base/fatal.h"
#include "vexa/base/thread.h"

namespace vexaro {
namespace {

using Body = void (*)(webshell::App&, Services&, std::stop_token);

// The setup's workers run until the event loop has ended; they use the app and its services, so
// they are stopped and joined before either goes.
struct SetupWorkers {
  // Guards running, which start_worker appends to and stop_setup_workers empties.
  std::mutex mutex;
  std::vector<vexa::WorkerHandle> running;
};

vexa::Status start_worker(webshell::App& app, const char* name, Body body) {
  // The worker list is created on the first start.
  if (!app.has_state<SetupWorkers>()) app.manage(std::make_shared<SetupWorkers>());
  // Services is looked up when the body runs on the new thread, so it must already be managed by
  // then. The app is held by reference and must outlive the worker.
  auto worker = vexa::WorkerHandle::spawn(name, [&app, body](std::stop_token stop) {
    body(app, app.state<Services>(), std::move(stop));
  });
  // On a failed spawn nothing is recorded and the error text is returned.
  if (!worker) return vexa::fail_text(worker.error());
  auto& workers = app.state<SetupWorkers>();
  std::lock_guard lock(workers.mutex);
  workers.running.push_back(std::move(*worker));
  return {};
}

// A failure ends the process with "<text>: <error>".
void start_worker_or_stop(webshell::App& app, const char* name, Body body, const char* text) {
  if (auto started = start_worker(app, name, body); !started)
    vexa::fatal(fmt::format("{}: {}", text, started.error()));
}

}  // namespace

webshell::WindowConfig popover_window_config() {
  webshell::WindowConfig config;
  config.label = std::string(windows::kPopover);
  config.url = "index.html?view=popover";
  config.title = "Vexaro";
  config.width = 360;
  config.height = 580;
  config.resizable = false;
  config.visible = false;
  config.transparent = true;
  config.decorations = false;
  config.always_on_top = true;
  config.skip_taskbar = true;
  return config;
}

webshell::TrayConfig tray_config() {
  return webshell::TrayConfig{
      std::string(windows::kTrayId),
      "Vexaro \u2014 Your screens, floating in the real world",
      {{"open", "Open Vexaro"}, {"quit", "Quit Vexaro"}},
      false,
  };
}

vexa::Status setup(webshell::App& app) {
  const auto file = settings::config_file_path("workspace.json");
  app.manage(std::make_shared<settings::Store>(settings::load_settings(file), file));

  // The glasses folder is set only when the app-data folder resolves.
  if (auto dir = settings::app_data_dir()) app.state<link::GlassesLink>().set_folder(*dir / "gafas");

  if (auto created = app.create_window(popover_window_config()); !created) return created;

  // Without a bundle icon the tray is skipped with a note on stderr, and setup carries on without
  // one.
  if (app.has_default_window_icon()) {
    if (auto created = app.create_tray(tray_config()); !created) return created;
  } else {
    std::fputs(
        "[vexa] no bundle icon yet, so the notification-area icon is skipped "
        "(generate the icons into apps/desktop/src-shell/icons and rebuild)\n",
        stderr);
  }

  start_worker_or_stop(app, "vexa-tracking",
                       [](webshell::App& a, Services& s, std::stop_token t) {
                         s.workspace->poll_tracking(a, t);
                       },
                       "hilo del seguimiento");
  start_worker_or_stop(app, "vexa-gafas",
                       [](webshell::App& a, Services& s, std::stop_token t) {
                         s.workspace->watch_glasses(a, t);
                       },
                       "hilo de las gafas");

  // Read after the store is managed above, so it reflects the loaded file.
  const settings::Settings snapshot = settings::settings_snapshot(app);
  windows::set_tray_visible(app, snapshot.menu_bar);
  if (snapshot.remote) app.state<Services>().remote->start_remote_host(app);

  start_worker_or_stop(app, "vexa-actualizar",
                       [](webshell::App& a, Services& s, std::stop_token t) {
                         s.updater->run_update_checker(a, t);
                       },
                       "hilo de las actualizaciones");
  // The PC VR watcher is optional: the program runs on without it.
  (void)start_worker(app, "vexa-pcvr-mirar",
                     [](webshell::App& a, Services& s, std::stop_token t) {
                       s.pcvr->watch_pcvr(a, t);
                     });
  return {};
}

void stop_setup_workers(webshell::App& app) {
  // Handles are moved out under the lock and the lock is released before any waiting, so joining
  // never holds the mutex.
  std::vector<vexa::WorkerHandle> running;
  if (app.has_state<SetupWorkers>()) {
    auto& workers = app.state<SetupWorkers>();
    std::lock_guard lock(workers.mutex);
    running.swap(workers.running);
  }
  // All are told first, so that their waits end together; PC VR's own threads (a setup, say) end
  // with them.
  for (auto& worker : running) worker.request_stop();
  // PC VR is stopped after every worker has been told but before any is waited on. Its own threads
  // then end alongside the watcher.
  if (app.has_state<Services>()) app.state<Services>().pcvr->stop();
  // Waits for each worker in turn; all of them were already asked to stop.
  for (auto& worker : running) worker.stop();
}

}  // namespace vexaro
