/*
 * Turns a float or double into the shortest digit string that reads back to the same value, plus
 * the power of ten of its first digit. It gets both by taking std::to_chars' scientific form
 * apart; the sign is dropped.
 */
#include "vexa/base/decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vexa {
namespace {

template <class F>
ShortestDigits shortest(F value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific);
  // "d.ddde[+-]xx"
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e))
    if (c != '.') out.digits.push_back(c);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  std::string_view exponent = text.substr(e + 1);
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  // from_chars accepts no leading '+', hence the strip above; e.g. 1234.5 is written "1.2345e+03",
  // giving digits "12345" and exponent 3.
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
  return out;
}

}  // namespace

ShortestDigits shortest_digits(float value) { return shortest(value); }
ShortestDigits shortest_digits(double value) { return shortest(value); }

}  // namespace vexa
