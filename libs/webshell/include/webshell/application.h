#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexa/base/result.h"
#include "webshell/app.h"

namespace webshell {

// What the generated application context gives the shell.
struct Context {
  std::string identifier;  // "app.vexaro.desktop"
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;  // created before setup runs
  std::string content_security_policy;
  bool has_default_window_icon = true;
};

// A built application: the handle the program uses, and the event loop.
class Application {
 public:
  virtual ~Application() = default;
  virtual App& app() = 0;
  // Runs the event loop on the calling (main) thread until an exit; returns the exit code.
  virtual int run() = 0;
};

// Builds the application on this machine's desktop backend.
[[nodiscard]] vexa::Result<std::unique_ptr<Application>> build_application(Context context,
                                                                           Handlers handlers);

}  // namespace webshell
