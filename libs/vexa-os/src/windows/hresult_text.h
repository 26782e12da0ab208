#pragma once

#include <optional>
#include <string>

#include "vexa_os/facade/d3d11.h"

namespace vexa_os::windows {

// "{message} (0x887A0026)", or the code alone when the system has no message for it.
[[nodiscard]] std::string hresult_text(const std::optional<std::string>& message,
                                       facade::HResult code);
[[nodiscard]] std::string hresult_text(facade::GraphicsApi& api, facade::HResult code);

}  // namespace vexa_os::windows
