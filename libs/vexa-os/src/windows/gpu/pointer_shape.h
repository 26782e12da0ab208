#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexa_os/facade/d3d11.h"

namespace vexa_os::windows::gpu {

// The pointer image as the overlay draws it.
struct PointerShape {
  std::vector<std::uint8_t> pixels;  // B, G, R, A premultiplied, rows top-down, no padding
  std::uint32_t width = 0;           // desktop pixels
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;            // hot spot from the top-left of the image
  std::int32_t hot_y = 0;
  friend bool operator==(const PointerShape&, const PointerShape&) = default;
};

// Monochrome and colour shapes; none for masked colour, other types, and a colour shape whose
// pixels run past the buffer. Monochrome "invert" pixels come out black.
[[nodiscard]] std::optional<PointerShape> decode_pointer_shape(
    std::span<const std::uint8_t> bytes, const facade::PointerShapeInfo& info);

}  // namespace vexa_os::windows::gpu
