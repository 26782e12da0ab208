#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/json.h"
#include "vexa/base/result.h"
#include "webshell/app.h"
#include "webshell/capability.h"

namespace webshell {

// Each plug-in's settings, by the plug-in's name.
using PluginSettings = std::map<std::string, vexa::json::Json, std::less<>>;

// What the generated application context gives the shell.
struct Context {
  std::string identifier;  // "app.vexaro.desktop"
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;  // created before setup runs
  // The policy sent with the entry document; `script_hash` ("'sha256-...'") joins its
  // script-src when the page is served.
  std::string content_security_policy;
  std::string script_hash;
  // The embedded page: a path such as "/index.html" gives the file's bytes, or none.
  std::function<std::optional<std::string>(std::string_view path)> asset;
  // 32 x 32 RGBA pixels, row by row (4096 bytes); empty when the build has no icon.
  std::vector<std::uint8_t> default_window_icon;
  Capability capability;
  // Read by the plug-ins that the program adds to the shell.
  PluginSettings plugins;
};

inline constexpr int kIconSide = 32;
inline constexpr size_t kIconBytes = kIconSide * kIconSide * 4;

// A built application: the handle the program uses, and the event loop.
class Application {
 public:
  virtual ~Application() = default;
  virtual App& app() = 0;
  // Runs the event loop on the calling (main) thread until an exit; returns the exit code. While
  // it runs, SIGTERM and SIGINT ask for the exit as request_exit(0) does.
  virtual int run() = 0;
};

// Builds the application on this machine's desktop backend.
[[nodiscard]] vexa::Result<std::unique_ptr<Application>> build_application(Context context,
                                                                           Handlers handlers);

}  // namespace webshell
