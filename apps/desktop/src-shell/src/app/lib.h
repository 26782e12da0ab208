#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/crash_reporter.h"
#include "updater/checker.h"
#include "webshell/application.h"

namespace vexaro {

// The whole life of the process; `args` excludes the program's path. Returns the exit code.
int run(const std::vector<std::string>& args);

// What `run` builds the program from; tests substitute either part.
struct Startup {
  std::function<webshell::Context()> generate_context;
  std::function<vexa::Result<std::unique_ptr<webshell::Application>>(webshell::Context,
                                                                     webshell::Handlers)>
      build_application;
};
int run(const std::vector<std::string>& args, const Startup& startup);

// True when the first argument is exactly "--display-driver": the elevated helper runs instead.
[[nodiscard]] bool is_display_driver_run(const std::vector<std::string>& args);

// The application context, fixed at build time.
[[nodiscard]] webshell::Context generate_context();

// The program's handlers of the event loop.
[[nodiscard]] webshell::Handlers program_handlers();

// Builds the updater plug-in from the context's plug-in settings and registers the long-lived
// states, in their order, before the loop runs. A plug-in that cannot be built stops the program;
// host errors go to a crash reporter of the product's settings.
void register_states(webshell::App& app);
// The same with the updater built from `updater` instead of the product's settings.
void register_states(webshell::App& app, updater::UpdaterEnv updater);
// The same with host errors going to `reports`.
void register_states(webshell::App& app, updater::UpdaterEnv updater,
                     std::shared_ptr<crash::ErrorReports> reports);

// After the event loop: stops every worker that uses the app or its states and waits for them,
// before either goes.
void stop_workers(webshell::App& app);

}  // namespace vexaro
