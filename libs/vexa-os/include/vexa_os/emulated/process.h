#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vexa_os/emulated/call_log.h"
#include "vexa_os/facade/process.h"

namespace vexa_os::emulated {

// Thread: any (internally locked).
// The running process as Windows shows it: its executable, its DPI awareness and its
// environment. LOCALAPPDATA, APPDATA, COMPUTERNAME and TEMP come from this machine's stand-ins
// for the known folders; tests may set or unset any variable for this machine alone.
class Process final : public facade::ProcessApi {
 public:
  explicit Process(CallLog& calls);

  // Sets (a value) or unsets (none) a variable for this machine, over the real environment.
  void set_environment(std::string name, std::optional<std::string> value);
  void set_module_file_name(std::optional<std::u16string> path);
  [[nodiscard]] bool per_monitor_dpi_aware() const;

  // --- facade::ProcessApi ---
  [[nodiscard]] std::optional<std::u16string> module_file_name() override;
  bool set_per_monitor_dpi_awareness_v2() override;
  [[nodiscard]] std::optional<std::string> environment_variable(std::string_view name) override;

 private:
  CallLog& calls_;
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> overrides_;
  std::optional<std::optional<std::u16string>> module_file_name_;
  bool dpi_aware_ = false;
};

}  // namespace vexa_os::emulated
