#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vexa_os/facade/d3d11.h"
#include "vexa_os/rect.h"

namespace vexa_os::windows {

// The destinations of the move rectangles, then the dirty rectangles, each turned into a Rect,
// scaled by sx, sy and clipped to the frame; rectangles without area are left out.
[[nodiscard]] std::vector<Rect> frame_rects(std::span<const facade::MoveRect> moves,
                                            std::span<const facade::RectL> dirty, float sx,
                                            float sy, std::uint16_t width, std::uint16_t height);

// The pointer in frame pixels: the unclamped edges for the draw and the covering rectangle.
struct PointerPlacement {
  std::array<float, 4> edges{};  // x0, y0, x1, y1
  Rect rect;                     // clipped to the frame
};

[[nodiscard]] PointerPlacement place_pointer(facade::PointL position, std::int32_t hot_x,
                                             std::int32_t hot_y, std::uint32_t shape_width,
                                             std::uint32_t shape_height, float sx, float sy,
                                             std::uint16_t width, std::uint16_t height);

}  // namespace vexa_os::windows
