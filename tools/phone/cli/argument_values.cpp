#include "argument_values.h"

#include <charconv>
#include <cmath>

namespace vexa_phone::cli {

std::optional<std::int64_t> integer_in(std::string_view text, std::int64_t least, std::int64_t most, bool hex) {
  int base = 10;
  if (hex && (text.starts_with("0x") || text.starts_with("0X"))) {
    text.remove_prefix(2);
    base = 16;
  }
  // from_chars takes a minus sign where none belongs (after "0x"), and no plus sign.
  if (text.empty() || (base == 16 && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || value < least || value > most) return std::nullopt;
  return value;
}

std::optional<float> number_in(std::string_view text, float least, float most) {
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // NaN compares false both ways, so the range check alone would let it through.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value < least ||
      value > most) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> fields(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace vexa_phone::cli
