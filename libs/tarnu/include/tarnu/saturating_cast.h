#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace tarnu {

// Converts a floating-point value to an integer type, rounding toward zero and saturating at the
// type's limits; NaN becomes 0. A plain cast of an out-of-range value is undefined behaviour, and
// these values come from the glasses, the phone and float arithmetic.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To saturating_cast(From value) noexcept {
  if (std::isnan(value)) return To{0};
  // The nearest From to max() is either max() itself or 2^digits, one above it.
  constexpr From kUpper = static_cast<From>(std::numeric_limits<To>::max());
  constexpr From kLower = static_cast<From>(std::numeric_limits<To>::min());
  if (value >= kUpper) return std::numeric_limits<To>::max();
  if (value <= kLower) return std::numeric_limits<To>::min();
  return static_cast<To>(value);
}

}  // namespace tarnu
