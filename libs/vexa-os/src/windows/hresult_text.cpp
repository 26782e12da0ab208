/*
 * Formats an HRESULT for error messages. The code is always shown as 8 upper-case hex digits of
 * its unsigned bits, with the system message in front when one exists.
 */
#include "windows/hresult_text.h"

#include <fmt/format.h>

namespace vexa_os::windows {

std::string hresult_text(const std::optional<std::string>& message, facade::HResult code) {
  const auto bits = static_cast<std::uint32_t>(code);
  // An empty message is treated as no message.
  if (!message || message->empty()) return fmt::format("0x{:08X}", bits);
  return fmt::format("{} (0x{:08X})", *message, bits);
}

std::string hresult_text(facade::GraphicsApi& api, facade::HResult code) {
  return hresult_text(api.system_message(code), code);
}

}  // namespace vexa_os::windows
