/*
 * Works out where a window goes when the display under it is removed, and applies that move
 * through the window facade. move_window_off is the step run for each enumerated window, and
 * rescued_position is the pure arithmetic it relies on.
 */
#include "windows/vdisplay/window_rescue.h"

#include <algorithm>

namespace vexa_os::windows::vdisplay {

std::optional<facade::RectL> rescued_position(const facade::RectL& normal,
                                              const RescueArea& area) {
  const auto& r = area.removed;
  const auto& p = area.primary;
  const std::int32_t cx = (normal.left + normal.right) / 2;
  const std::int32_t cy = (normal.top + normal.bottom) / 2;
  // The test on the window's centre is half-open, so a window centred exactly on the removed
  // display's right or bottom edge stays where it is.
  if (!(r.left <= cx && cx < r.right && r.top <= cy && cy < r.bottom)) return std::nullopt;
  const std::int32_t w = normal.right - normal.left;
  const std::int32_t h = normal.bottom - normal.top;
  const std::int32_t primary_width = p.right - p.left;
  const std::int32_t primary_height = p.bottom - p.top;
  // Keeps the offset from the removed display's corner, then clamps. Example: removed
  // {1920,0,3840,1080}, primary {0,0,1920,1080}, window {2000,100,2800,700}: w is 800, left =
  // max(0, min(1120, 80)) = 80, and top = 100, giving {80,100,880,700}. A window wider than the
  // primary makes the min negative, so max pins it to 0.
  const std::int32_t left = std::max(p.left, std::min(primary_width - w, normal.left - r.left + p.left));
  const std::int32_t top = std::max(p.top, std::min(primary_height - h, normal.top - r.top + p.top));
  return facade::RectL{left, top, left + w, top + h};
}

bool move_window_off(facade::WindowApi& windows, facade::WindowHandle window,
                     const RescueArea& area) {
  if (!windows.is_window_visible(window)) return true;
  auto placement = windows.get_window_placement(window);
  if (!placement) return true;
  const auto moved = rescued_position(placement->normal_position, area);
  if (!moved) return true;
  // Only the normal position changes; the rest of the placement that was read is written back as
  // it was.
  placement->normal_position = *moved;
  (void)windows.set_window_placement(window, *placement);
  return true;
}

}  // namespace vexa_os::windows::vdisplay
