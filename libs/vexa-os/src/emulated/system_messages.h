#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vexa_os::emulated {

// FormatMessageW for the Win32 errors of the process, file and device-installation calls, as a
// Spanish Windows words them; none for a code it has no message for.
[[nodiscard]] std::optional<std::string> win32_message(std::uint32_t hresult);

// The Win32 error an errno of this machine stands for.
[[nodiscard]] std::uint32_t win32_error_from_errno(int error);

}  // namespace vexa_os::emulated
