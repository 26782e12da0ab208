/*
 * Answers per-process queries as a Windows process would see them: the module path, DPI awareness
 * and environment variables. The module path and DPI calls first pass through the shared CallLog,
 * and a true result from enter() makes them fail without touching state. Overrides set through
 * set_environment and set_module_file_name take precedence over what the host provides. The mutex
 * guards the overrides and the DPI flag.
 */
#include "vexa_os/emulated/process.h"

#include <filesystem>
#include <system_error>

#include "vexa/base/env.h"
#include "windows/wide_text.h"

namespace vexa_os::emulated {

Process::Process(CallLog& calls) : calls_(calls) {}

void Process::set_environment(std::string name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  overrides_[std::move(name)] = std::move(value);
}

void Process::set_module_file_name(std::optional<std::u16string> path) {
  std::lock_guard lock(mutex_);
  module_file_name_ = std::move(path);
}

bool Process::per_monitor_dpi_aware() const {
  std::lock_guard lock(mutex_);
  return dpi_aware_;
}

std::optional<std::u16string> Process::module_file_name() {
  // A true result from the call log means no path is reported.
  if (calls_.enter(Call::GetModuleFileName)) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (module_file_name_) return *module_file_name_;
  }
  // Without an override, the host's own executable path is read from /proc/self/exe and converted
  // to UTF-16; a failed read gives no path.
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return windows::utf8_to_utf16(path.string());
}

bool Process::set_per_monitor_dpi_awareness_v2() {
  if (calls_.enter(Call::SetProcessDpiAwarenessContext)) return false;
  // The host-side flag is set only after the call log has let the call through, and before the
  // local flag.
  vexa::env::set_per_monitor_dpi_aware();
  std::lock_guard lock(mutex_);
  dpi_aware_ = true;
  return true;
}

std::optional<std::string> Process::environment_variable(std::string_view name) {
  std::optional<std::string> value;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = overrides_.find(name); it != overrides_.end()) {
      // An override holding nullopt hides the variable even when the host has it.
      value = it->second;
    } else if (name == "LOCALAPPDATA") {
      if (const auto path = vexa::env::local_app_data()) value = path->string();
    } else if (name == "APPDATA") {
      if (const auto path = vexa::env::roaming_app_data()) value = path->string();
    } else if (name == "COMPUTERNAME") {
      value = vexa::env::computer_name();
    } else if (name == "TEMP" || name == "TMP") {
      value = vexa::env::temp_dir().string();
    } else {
      value = vexa::env::get(name);
    }
  }
  // A value that is not valid UTF-8, from an override or the host, is reported as missing rather
  // than passed on.
  if (value && !windows::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace vexa_os::emulated
