#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Conversions from floating point that round halves away from zero and saturate, where a plain
// cast would be undefined for NaN or out-of-range values.
namespace vexa_os::windows {

[[nodiscard]] inline std::uint32_t round_to_u32(float value) {
  const float r = std::round(value);
  if (!(r > 0.0f)) return 0;  // negative, zero and NaN
  if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

[[nodiscard]] inline std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace vexa_os::windows
