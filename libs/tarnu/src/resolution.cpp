#include "tarnu/resolution.h"

#include <algorithm>

namespace tarnu::resolution {

std::string resolution_label(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t long_side = std::max(a, b);
  const std::uint32_t short_side = std::min(a, b);
  // Computed in f32, so a ratio a hair above 3 after rounding still counts as wide.
  const float ratio = static_cast<float>(long_side) / static_cast<float>(std::max(short_side, 1u));
  if (ratio > 3.0f) return "32:9";
  if (short_side <= 2159) return std::to_string(short_side) + "p";
  return "4K";
}

}  // namespace tarnu::resolution
