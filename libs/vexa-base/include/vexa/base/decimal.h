#pragma once

#include <string>

namespace vexa {

// The shortest decimal digits that read back as the same value, without sign or point, and the
// power of ten of the first digit: 1234.5 gives {"12345", 3}. For finite, non-zero values.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};

[[nodiscard]] ShortestDigits shortest_digits(float value);
[[nodiscard]] ShortestDigits shortest_digits(double value);

}  // namespace vexa
