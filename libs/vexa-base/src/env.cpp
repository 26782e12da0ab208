/*
 * Reads environment variables and system facts for the rest of the program. Config and data
 * folders come from a platform variable, then an XDG one, then a folder under HOME, and an empty
 * value counts as unset. The execution-state flags and the per-monitor DPI flag are only stored in
 * process-wide atomics here and read back by their getters.
 */
#include "vexa/base/env.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace vexa::env {
namespace {

std::atomic<std::uint32_t> g_execution_state{kEsContinuous};
std::atomic<bool> g_dpi_aware{false};

std::optional<std::filesystem::path> first_of(std::string_view primary, std::string_view xdg,
                                              std::string_view under_home) {
  for (const auto name : {primary, xdg}) {
    if (auto value = get(name); value && !value->empty()) return std::filesystem::path(*value);
  }
  if (auto home = get("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  // Copied because a string_view need not end in NUL, which getenv requires.
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data() {
  return first_of("APPDATA", "XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data() {
  return first_of("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::filesystem::path temp_dir() {
  if (auto value = get("TMPDIR"); value && !value->empty()) return *value;
  return "/tmp";
}

std::string computer_name() {
  if (auto value = get("COMPUTERNAME"); value && !value->empty()) return *value;
  char buffer[256] = {};
  // One byte is held back so the zeroed buffer still ends in NUL when the name fills it; a failed
  // call yields an empty name.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

Machine native_machine() {
  utsname info{};
  if (::uname(&info) != 0) return Machine::Other;
  const std::string_view machine = info.machine;
  if (machine == "x86_64") return Machine::X64;
  if (machine == "aarch64" || machine == "arm64") return Machine::Arm64;
  return Machine::Other;
}

void set_thread_execution_state(std::uint32_t flags) { g_execution_state.store(flags); }
std::uint32_t thread_execution_state() { return g_execution_state.load(); }

void set_per_monitor_dpi_aware() { g_dpi_aware.store(true); }
bool per_monitor_dpi_aware() { return g_dpi_aware.load(); }

}  // namespace vexa::env
