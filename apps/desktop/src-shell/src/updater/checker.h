#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "updater/plugin.h"
#include "updater/state.h"
#include "vexa/base/clock.h"
#include "vexa/base/result.h"
#include "vexa/base/thread.h"
#include "webshell/app.h"
#include "webshell/application.h"

// The updater: the checker thread and the two update commands.
namespace vexaro::updater {

inline constexpr std::string_view kLogTarget = "vexa_app_lib::updater";
inline constexpr std::chrono::seconds kFirstCheckDelay{8};
inline constexpr std::chrono::seconds kCheckPeriod{21600};

// What the updater is built from.
struct UpdaterEnv {
  PluginConfig config;
  std::string current_version;  // the application's own version
  vexa::Clock* clock = nullptr;  // the checker's waits; must outlive the updater
  std::shared_ptr<InstallerStarter> starter;
  std::function<void(int)> exit_process;  // ends the process with the code
  // Runs just before the installer starts: the program's exit clean-up. Thread: any.
  std::function<void(webshell::App&)> before_exit;
  TransferLimits limits;
};

// The plug-in configured by the context's plug-in settings, the program's version, the machine's
// clock, the sealed starter and an immediate process exit. Fails when `plugins` has no updater
// entry of the expected shape.
[[nodiscard]] vexa::Result<UpdaterEnv> product_updater_env(const webshell::PluginSettings& plugins);

// Thread: any (internally locked). `updates` is the shell's `Updates` state.
class Updater {
 public:
  // The updater with its plug-in built from `env`, whose install runs the before-exit hook on
  // `app`; fails when the plug-in cannot be built from `env`'s configuration. `app` outlives it.
  [[nodiscard]] static vexa::Result<std::shared_ptr<Updater>> create(
      webshell::App& app, UpdaterEnv env, std::shared_ptr<Updates> updates);
  // `plugin` is built from `env` (see create).
  Updater(UpdaterEnv env, std::shared_ptr<Updates> updates, UpdatePlugin plugin);
  // Waits for an install that runs; one that is queued is dropped.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Body of "vexa-actualizar": the first check 8 s after the start, each next one 6 h after the
  // end of the last, until `stop` is requested. A failed check is logged and nothing more.
  void run_update_checker(webshell::App& app, std::stop_token stop);
  // One check: a release newer than this version is downloaded, verified, kept in `Updates` and
  // announced to all windows on "vexa://update".
  vexa::Status check_for_update(webshell::App& app, std::stop_token stop = {});

  // The version of the kept update.
  [[nodiscard]] std::optional<std::string> ready_update_version() const;
  // Runs install_ready_update on the updater's install thread, one install after the other, and
  // answers `reply` with null or the error text.
  void install_update(webshell::App& app, webshell::ReplyHandle reply);
  // Installs the kept update: on success the process ends. `Updates` is locked only to copy it,
  // never across the before-exit hook. A failure keeps the update ready.
  vexa::Status install_ready_update(webshell::App& app);

 private:
  UpdaterEnv env_;  // holds the starter that plugin_ uses
  std::shared_ptr<Updates> updates_;
  UpdatePlugin plugin_;

  // The install tasks, run in order on "vexa-instalar", which starts with the first one.
  std::mutex tasks_mutex_;
  std::condition_variable_any tasks_changed_;
  std::deque<std::function<void()>> tasks_;
  vexa::WorkerHandle install_thread_;  // last: stopped and joined before the queue goes
};

}  // namespace vexaro::updater
