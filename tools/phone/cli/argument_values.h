#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Values on the test phone's command line, read whole: a number with anything after it, or outside
// the range the help gives, is no value at all, so that the phone refuses it before it connects.
namespace vexa_phone::cli {

// A whole number from `least` to `most`: decimal, or hexadecimal after "0x" when `hex` allows it.
[[nodiscard]] std::optional<std::int64_t> integer_in(std::string_view text, std::int64_t least, std::int64_t most,
                                                     bool hex = false);
// A finite decimal number from `least` to `most`.
[[nodiscard]] std::optional<float> number_in(std::string_view text, float least, float most);
// `text` cut at every `separator`: n separators give n + 1 fields.
[[nodiscard]] std::vector<std::string_view> fields(std::string_view text, char separator);

}  // namespace vexa_phone::cli
