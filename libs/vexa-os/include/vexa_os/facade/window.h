#pragma once

#include <functional>
#include <optional>

#include "vexa_os/facade/types.h"

namespace vexa_os::facade {

// Thread: any.
// Top-level windows.
class WindowApi {
 public:
  virtual ~WindowApi() = default;
  // EnumWindows: calls `each` for every top-level window until it answers false. False when the
  // enumeration failed.
  virtual bool enum_windows(const std::function<bool(WindowHandle)>& each) = 0;
  [[nodiscard]] virtual bool is_window_visible(WindowHandle window) = 0;
  // GetWindowPlacement with length 44; none when it fails.
  [[nodiscard]] virtual std::optional<WindowPlacement> get_window_placement(
      WindowHandle window) = 0;
  virtual bool set_window_placement(WindowHandle window, const WindowPlacement& placement) = 0;
};

}  // namespace vexa_os::facade
