#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vexa_os::windows {

// The units up to the first NUL, or all of them when there is none.
[[nodiscard]] std::u16string_view cut_at_nul(std::u16string_view units);
[[nodiscard]] std::u16string_view cut_at_nul(std::span<const char16_t> units);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view units);

// UTF-8 to UTF-16; every byte that does not start a valid sequence becomes U+FFFD.
[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);

// False when `text` is not valid UTF-8 (a variable that is "not valid Unicode").
[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace vexa_os::windows
