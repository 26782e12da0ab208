#pragma once

// The app built and run the way the program's `run` does it, for a test that drives it from a
// thread of its own while the test's main thread runs the loop.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/lib.h"
#include "app/setup.h"
#include "updater/checker.h"
#include "vexa/base/result.h"
#include "webshell/application.h"

namespace vexaro::testing {

// What a test may build the program from instead of the product's parts.
struct ProgramParts {
  webshell::Handlers handlers = program_handlers();
  // The updater's environment; none: the product's.
  std::optional<updater::UpdaterEnv> updater;
};

// Builds the app from the context and `parts`, and registers its states before any loop runs.
inline vexa::Result<std::unique_ptr<webshell::Application>> build_program(ProgramParts parts = {}) {
  auto built = webshell::build_application(generate_context(), std::move(parts.handlers));
  if (!built) return built;
  if (parts.updater)
    register_states((*built)->app(), std::move(*parts.updater));
  else
    register_states((*built)->app());
  return built;
}

// Runs the loop until the app exits, then `after_loop`, then stops the workers as the program
// does, while all they use still exists. Gives the loop's exit code.
inline int run_program(webshell::Application& program, const std::function<void()>& after_loop = {}) {
  const int code = program.run();
  if (after_loop) after_loop();
  stop_workers(program.app());
  return code;
}

}  // namespace vexaro::testing
