/*
 * Turns the desktop duplication's rectangles and pointer position into frame pixels. Each source
 * rectangle is made non-negative and cut to 16 bits, then scaled and clipped through the region
 * helpers. The pointer keeps its exact float edges for the draw, while its covering rectangle is
 * rounded outward and clipped to the frame.
 */
#include "windows/capture_rects.h"

#include <algorithm>
#include <cmath>

namespace vexa_os::windows {
namespace {

// Keeps only the low 16 bits and does not saturate: 70000 becomes 4464.
std::uint16_t cut16(std::int64_t v) { return static_cast<std::uint16_t>(v & 0xFFFF); }

// A negative left or top becomes 0, and a right or bottom at or below the near edge gives a size
// of 0.
Rect from_rect_l(const facade::RectL& r) {
  return Rect{cut16(std::max<std::int64_t>(r.left, 0)), cut16(std::max<std::int64_t>(r.top, 0)),
              cut16(std::max<std::int64_t>(std::int64_t{r.right} - r.left, 0)),
              cut16(std::max<std::int64_t>(std::int64_t{r.bottom} - r.top, 0))};
}

std::uint16_t clamp16(float v) {
  // Written as a negated comparison so that NaN, which compares false, also gives 0 like
  // negatives.
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::vector<Rect> frame_rects(std::span<const facade::MoveRect> moves,
                              std::span<const facade::RectL> dirty, float sx, float sy,
                              std::uint16_t width, std::uint16_t height) {
  std::vector<Rect> out;
  out.reserve(moves.size() + dirty.size());
  auto add = [&](const facade::RectL& r) {
    const Rect scaled = vexa_remote::region::scale_rect(from_rect_l(r), sx, sy);
    const Rect clipped = vexa_remote::region::clip_rect(scaled, width, height);
    if (!clipped.empty()) out.push_back(clipped);
  };
  for (const auto& m : moves) add(m.destination);
  for (const auto& d : dirty) add(d);
  return out;
}

PointerPlacement place_pointer(facade::PointL position, std::int32_t hot_x, std::int32_t hot_y,
                               std::uint32_t shape_width, std::uint32_t shape_height, float sx,
                               float sy, std::uint16_t width, std::uint16_t height) {
  const float x0 = static_cast<float>(std::int64_t{position.x} - hot_x) * sx;
  const float y0 = static_cast<float>(std::int64_t{position.y} - hot_y) * sy;
  const float x1 = x0 + static_cast<float>(shape_width) * sx;
  const float y1 = y0 + static_cast<float>(shape_height) * sy;
  // Floor for the near edges and ceil for the far ones, so every partly covered pixel is inside:
  // x0 = 10.4 and x1 = 20.2 give x = 10 and width 11.
  const std::uint16_t x = clamp16(std::floor(x0));
  const std::uint16_t y = clamp16(std::floor(y0));
  const std::uint16_t r = clamp16(std::ceil(x1));
  const std::uint16_t b = clamp16(std::ceil(y1));
  // A pointer wholly left of or above the frame clamps both edges to 0 and gets size 0 here.
  const Rect covering{x, y, static_cast<std::uint16_t>(r > x ? r - x : 0),
                      static_cast<std::uint16_t>(b > y ? b - y : 0)};
  return PointerPlacement{{x0, y0, x1, y1},
                          vexa_remote::region::clip_rect(covering, width, height)};
}

}  // namespace vexa_os::windows
