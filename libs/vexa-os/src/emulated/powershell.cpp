/*
 * Stands in for PowerShell. script() queues outcomes under a script's file name. run() logs every
 * argument list, finds the path after -File and hands out that name's queued outcomes one per run,
 * oldest first. A run without -File, or a script with nothing queued, exits 0 with no output. A
 * path that is not a regular file gets kNoSuchScript and a Spanish error text. One mutex guards
 * both the queues and the log.
 */
#include "vexa_os/emulated/powershell.h"

#include <fmt/format.h>

#include <filesystem>

namespace vexa_os::emulated {
namespace {

// What PowerShell exits with when -File names no file.
constexpr std::uint32_t kNoSuchScript = 0xFFFD0000;

// Turns an exit code and two texts into a console result whose output and error hold the texts'
// bytes.
facade::ConsoleRun console_run(std::uint32_t code, const std::string& out, const std::string& err) {
  return facade::ConsoleRun{code, {out.begin(), out.end()}, {err.begin(), err.end()}};
}

}  // namespace

void PowerShell::script(std::string file_name, Outcome outcome) {
  std::lock_guard lock(mutex_);
  scripted_[std::move(file_name)].push_back(std::move(outcome));
}

std::vector<std::vector<std::string>> PowerShell::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

facade::ConsoleRun PowerShell::run(std::vector<std::string> args) {
  std::lock_guard lock(mutex_);
  // Every call is logged, including runs that end in the missing-file error below.
  runs_.push_back(args);
  std::size_t file_at = 0;
  // The search skips index 0 and stops before the last item, so -File counts only when a value
  // follows it; the first match wins.
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-File") {
      file_at = i + 1;
      break;
    }
  }
  if (file_at == 0) return console_run(0, "", "");
  const std::filesystem::path script(args[file_at]);
  std::error_code error;
  if (!std::filesystem::is_regular_file(script, error)) {
    return console_run(
        kNoSuchScript, "",
        fmt::format(
            "El argumento '{}' para el parámetro -File no existe. Proporcione la ruta de "
            "acceso a un archivo '.ps1' existente como argumento para el parámetro -File.\r\n",
            args[file_at]));
  }
  // Lookup uses the file name alone, so scripts of the same name in different directories share
  // one queue; operator[] creates an empty queue for an unknown name.
  auto& queue = scripted_[script.filename().string()];
  if (queue.empty()) return console_run(0, "", "");
  const Outcome outcome = queue.front();
  queue.pop_front();
  return console_run(outcome.exit_code, outcome.out, outcome.err);
}

}  // namespace vexa_os::emulated
