#pragma once

#include <optional>

#include "vexa_os/facade/types.h"
#include "vexa_os/facade/window.h"

namespace vexa_os::windows::vdisplay {

// Where windows come from and where they go when a display is removed.
struct RescueArea {
  facade::RectL removed;  // the removed display's desktop rectangle
  facade::RectL primary;  // the primary display: left 0, top 0, its width and height
};

// The window's new normal position when its centre lies on the removed display, keeping its
// offset from the display's top-left corner and pulled back inside the primary display; none
// when the window stays.
[[nodiscard]] std::optional<facade::RectL> rescued_position(const facade::RectL& normal,
                                                            const RescueArea& area);

// The window-enumeration callback: moves one visible window off the removed display. Always true,
// so the enumeration goes on.
bool move_window_off(facade::WindowApi& windows, facade::WindowHandle window,
                     const RescueArea& area);

}  // namespace vexa_os::windows::vdisplay
