#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vexa_os/facade/elevation.h"
#include "vexa_os/facade/process.h"

// Running a file with administrator rights: the "runas" verb, which asks the user.
namespace vexa_os::windows::elevation {

// The elevated process ran and ended with this code, as Windows reports it.
struct Exited {
  std::uint32_t code = 0;
  friend bool operator==(const Exited&, const Exited&) = default;
};
// The user refused the permission prompt.
struct Declined {
  friend bool operator==(const Declined&, const Declined&) = default;
};
// The process could not be started, or its end could not be learned.
struct Failed {
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using ElevationOutcome = std::variant<Exited, Declined, Failed>;

// "Exited(3221225477)", "Declined" or "Failed(\"texto \\\"citado\\\"\")".
[[nodiscard]] std::string debug_text(const ElevationOutcome& outcome);

// Starts `file` elevated with `parameters` as one command line (the caller quotes arguments with
// blanks), hidden and without the shell's error dialogs, and waits for it to end. Blocks the
// calling thread for the whole run; never call it from the event loop.
[[nodiscard]] ElevationOutcome run_elevated(facade::ElevationApi& api,
                                            const std::filesystem::path& file,
                                            std::string_view parameters);

// The running executable (GetModuleFileNameW), the file the program runs again elevated; none
// when Windows does not give it.
[[nodiscard]] std::optional<std::filesystem::path> own_executable(facade::ProcessApi& process);

}  // namespace vexa_os::windows::elevation
