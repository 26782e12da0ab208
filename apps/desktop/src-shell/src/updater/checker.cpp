/*
 * Drives the update checks and the install command on top of the update plug-in.
 * product_updater_env reads the plug-in settings into an environment, and create builds the
 * plug-in with install hooks that run the before-exit hook on the app. The checker thread calls
 * check_for_update, which asks the plug-in for an offer, downloads each version once and keeps it
 * in the shared `Updates` under its mutex. install_update queues work for a worker thread that is
 * started on the first call, and that work copies the kept update and hands it to the plug-in's
 * install.
 */
#include "updater/checker.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/context.h"
#include "core/events.h"
#include "core/services.h"
#include "core/windows.h"
#include "settings/settings.h"
#include "updater/config.h"
#include "vexa/base/json.h"
#include "vexa/base/log.h"

namespace vexaro::updater {
namespace {

using vexa::json::Json;

// The before-exit hook has stopped the remote host; as the program runs on, the host comes back
// when the setting asks for it, on the event loop as a change of the setting would.
void restore_after_failed_start(webshell::App& app) {
  // `app` is captured by reference; the header requires it to outlive the updater. When no
  // settings store exists, the host stays stopped.
  app.post([&app] {
    if (app.has_state<settings::Store>() && settings::settings_snapshot(app).remote)
      app.state<Services>().remote->start_remote_host(app);
  });
}

}  // namespace

vexa::Result<UpdaterEnv> product_updater_env(const webshell::PluginSettings& plugins) {
  // Looks the entry up under kPluginName; a missing entry fails before any configuration is read.
  const auto settings = plugins.find(kPluginName);
  if (settings == plugins.end())
    return vexa::fail("the application context has no settings for the updater");
  auto config = read_plugin_config(settings->second);
  if (!config) return std::unexpected(config.error());
  UpdaterEnv env;
  env.config = std::move(*config);
  env.current_version = std::string(kAppVersion);
  env.clock = &vexa::SystemClock::get();
  env.starter = sealed_installer_starter();
  // The before-exit hook has cleaned up; other threads still run, so no destructor may.
  env.exit_process = [](int code) {
    // _Exit runs neither atexit handlers nor destructors and does not flush stdio, so all C
    // streams are flushed here first.
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return env;
}

vexa::Result<std::shared_ptr<Updater>> Updater::create(webshell::App& app, UpdaterEnv env,
                                                       std::shared_ptr<Updates> updates) {
  // The hook is copied out of `env` because `env` is moved into the updater afterwards. A null
  // hook is skipped.
  const auto before_exit = [&app, before = env.before_exit] {
    if (before) before(app);
  };
  // The starter is dereferenced before `env` is moved; moving the shared_ptr into env_ keeps the
  // same starter object alive.
  auto plugin = UpdatePlugin::build(env.config, env.current_version,
                                    InstallHooks{before_exit, env.exit_process}, *env.starter,
                                    env.limits);
  if (!plugin) return std::unexpected(plugin.error());
  return std::make_shared<Updater>(std::move(env), std::move(updates), std::move(*plugin));
}

Updater::Updater(UpdaterEnv env, std::shared_ptr<Updates> updates, UpdatePlugin plugin)
    : env_(std::move(env)), updates_(std::move(updates)), plugin_(std::move(plugin)) {}

Updater::~Updater() { install_thread_.stop(); }

void Updater::run_update_checker(webshell::App& app, std::stop_token stop) {
  // A stop during the first delay ends the thread before any check is made.
  if (!env_.clock->sleep_for(kFirstCheckDelay, stop)) return;
  do {
    auto checked = check_for_update(app, stop);
    // A check that fails only because of a stop is not logged.
    if (!checked && !stop.stop_requested())
      vexa::log::warn(kLogTarget, "actualización: {}", checked.error());
  } while (env_.clock->sleep_for(kCheckPeriod, stop));
}

vexa::Status Updater::check_for_update(webshell::App& app, std::stop_token stop) {
  const std::string& current = env_.current_version;
  // Three outcomes: an error, an empty optional when nothing newer is offered, or the offered
  // release.
  auto offered = plugin_.check(stop);
  if (!offered) return std::unexpected(offered.error());
  if (!*offered) {
    vexa::log::info(kLogTarget, "actualización: {} es la última", current);
    return {};
  }
  // Taken by reference so that it can be moved into `Updates` below.
  Release& release = **offered;
  {
    // The lock is held only for this comparison, not across the download. For example, with
    // "1.2.0" already kept and "1.2.0" offered, the check ends here without downloading.
    std::lock_guard lock(updates_->mutex);
    // While the program runs, a release is downloaded once.
    if (updates_->ready && updates_->ready->update.version == release.version) return {};
  }
  vexa::log::info(kLogTarget, "actualización: bajando {} (esta es {})", release.version, current);
  auto installer = plugin_.download(release, stop);
  if (!installer) return std::unexpected(installer.error());
  // Copied before `release` is moved, for the log line and the event.
  const std::string version = release.version;
  {
    std::lock_guard lock(updates_->mutex);
    // Replaces any update kept before.
    updates_->ready = DownloadedUpdate{std::move(release), std::move(*installer)};
  }
  vexa::log::info(kLogTarget, "actualización: {} lista para instalar", version);
  (void)app.emit_all(events::kUpdate, vexa::json::compact(Json(version)));
  return {};
}

std::optional<std::string> Updater::ready_update_version() const {
  // The version is copied while the lock is held.
  std::lock_guard lock(updates_->mutex);
  if (!updates_->ready) return std::nullopt;
  return updates_->ready->update.version;
}

void Updater::install_update(webshell::App& app, webshell::ReplyHandle reply) {
  // `reply` is captured by value so that the task can answer it later on the worker thread.
  auto task = [this, &app, reply] {
    if (auto installed = install_ready_update(app); installed) {
      reply->ok("null");
    } else {
      reply->error(vexa::json::compact(Json(installed.error())));
    }
  };
  // The same mutex guards the spawn and the push, so the worker cannot pop while the queue or the
  // handle is changing.
  std::lock_guard lock(tasks_mutex_);
  // Only the first call, or a call after the worker has ended, spawns a thread.
  if (!install_thread_.running()) {
    auto started = vexa::WorkerHandle::spawn("vexa-instalar", [this](std::stop_token stop) {
      while (true) {
        std::function<void()> next;
        {
          std::unique_lock tasks(tasks_mutex_);
          // The wait gives false when `stop` is requested and no task is queued; the thread then
          // returns.
          if (!tasks_changed_.wait(tasks, stop, [this] { return !tasks_.empty(); })) return;
          next = std::move(tasks_.front());
          tasks_.pop_front();
        }
        // Runs outside the lock, so that further installs can be queued while one runs.
        next();
      }
    });
    // When the thread cannot start, this reply is answered with the error and the task is never
    // queued.
    if (!started) {
      reply->error(vexa::json::compact(Json(started.error())));
      return;
    }
    install_thread_ = std::move(*started);
  }
  tasks_.push_back(std::move(task));
  tasks_changed_.notify_one();
}

vexa::Status Updater::install_ready_update(webshell::App& app) {
  std::optional<DownloadedUpdate> kept;
  {
    std::lock_guard lock(updates_->mutex);
    // Copied so that the lock is not held during the install or its before-exit hook.
    kept = updates_->ready;
  }
  if (!kept) return vexa::fail("no hay una actualización lista");
  vexa::log::info(kLogTarget, "actualización: instalando {}", kept->update.version);
  auto installed = plugin_.install(kept->update, *kept->installer);
  if (!installed) {
    vexa::log::warn(kLogTarget, "actualización: no se pudo instalar: {}", installed.error().text);
    // Only a failure at the Start stage comes after the before-exit hook, so only then is the
    // remote host brought back.
    if (installed.error().stage == InstallStage::Start) restore_after_failed_start(app);
    // `Updates` is left as it was, so the same update can be installed again.
    return vexa::fail_text(std::move(installed.error().text));
  }
  return {};
}

}  // namespace vexaro::updater
