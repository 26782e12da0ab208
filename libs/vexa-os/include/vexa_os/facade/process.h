#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa_os::facade {

// Thread: any.
// The running process and its environment.
class ProcessApi {
 public:
  virtual ~ProcessApi() = default;
  // GetModuleFileNameW(NULL): the running executable's full path.
  [[nodiscard]] virtual std::optional<std::u16string> module_file_name() = 0;
  // SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2).
  virtual bool set_per_monitor_dpi_awareness_v2() = 0;
  // The environment variable, when it is set and valid Unicode.
  [[nodiscard]] virtual std::optional<std::string> environment_variable(std::string_view name) = 0;
};

}  // namespace vexa_os::facade
