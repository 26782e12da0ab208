#pragma once

#include <string>
#include <vector>

#include "webshell/application.h"

namespace vexaro {

// The whole life of the process; `args` excludes the program's path. Returns the exit code.
int run(const std::vector<std::string>& args);

// True when the first argument is exactly "--display-driver": the elevated helper runs instead.
[[nodiscard]] bool is_display_driver_run(const std::vector<std::string>& args);

// The application context, fixed at build time.
[[nodiscard]] webshell::Context generate_context();

// The main window as the context configures it.
[[nodiscard]] webshell::WindowConfig main_window_config();

}  // namespace vexaro
