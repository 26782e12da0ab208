/*
 * Runs a program elevated through the shell's "runas" verb with its window hidden, waits for it,
 * and reduces the result to one of three outcomes: exited with a code, declined, or failed with a
 * message. Failure codes that are positive as signed values are turned into HRESULTs before they
 * are matched or described. debug_text renders an outcome for logs and escapes the failure text.
 * own_executable returns this process's module path, or nothing when it cannot be read.
 */
#include "vexa_os/windows/elevation.h"

#include <fmt/format.h>

#include "windows/wide_text.h"

namespace vexa_os::windows::elevation {
namespace {

constexpr std::uint32_t kDeclinedHresult = 0x800704C7;

// A debug string: quoted, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The system's message alone, trailing blanks and line ends removed.
std::string system_text(facade::ElevationApi& api, std::uint32_t hresult) {
  std::string text = api.system_message(hresult).value_or(fmt::format("0x{:08X}", hresult));
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '\t'))
    text.pop_back();
  return text;
}

}  // namespace

// Renders an outcome as Exited(code), Declined or Failed("text"), with the failure text escaped by
// debug_quoted.
std::string debug_text(const ElevationOutcome& outcome) {
  if (const auto* exited = std::get_if<Exited>(&outcome))
    return fmt::format("Exited({})", exited->code);
  if (std::holds_alternative<Declined>(outcome)) return "Declined";
  return fmt::format("Failed({})", debug_quoted(std::get<Failed>(outcome).text));
}

ElevationOutcome run_elevated(facade::ElevationApi& api, const std::filesystem::path& file,
                              std::string_view parameters) {
  facade::ShellExecuteInfo info;
  info.cb_size = 112;
  info.mask = facade::kSeeMaskElevatedRun;
  info.verb = u"runas";
  info.file = utf8_to_utf16(file.string());
  info.parameters = utf8_to_utf16(parameters);
  info.show = facade::kSwHide;
  auto started = api.shell_execute_ex(info);
  if (!started) {
    const std::uint32_t code = started.error().code;
    // Codes that are positive as signed 32-bit values are Win32 errors and are converted; any
    // other code is taken as an HRESULT already.
    const std::uint32_t hresult =
        static_cast<std::int32_t>(code) > 0 ? facade::hresult_from_win32(code) : code;
    if (hresult == kDeclinedHresult) return Declined{};
    return Failed{system_text(api, hresult)};
  }
  std::unique_ptr<facade::ProcessHandle> process = std::move(*started);
  if (!process) return Failed{"Windows no devolvió el proceso"};
  // Waits with no time limit, and the handle is released before the result is judged. Only a wait
  // that ends on the process object, with a readable exit code, gives Exited.
  const std::uint32_t waited = process->wait(facade::kInfinite);
  const std::optional<std::uint32_t> code = process->exit_code();
  process.reset();
  if (waited == facade::kWaitObject0 && code) return Exited{*code};
  return Failed{"no se supo cómo terminó"};
}

std::optional<std::filesystem::path> own_executable(facade::ProcessApi& process) {
  const auto path = process.module_file_name();
  if (!path) return std::nullopt;
  return std::filesystem::path(utf16_to_utf8(*path));
}

}  // namespace vexa_os::windows::elevation
