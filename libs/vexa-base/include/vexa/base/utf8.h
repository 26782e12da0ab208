#pragma once

#include <cstddef>
#include <string_view>

// Reading UTF-8 that came from outside (a phone, a feed) strictly, as the page's and the files'
// JSON writers do.
namespace vexa::utf8 {

// The length of the well-formed character that starts at `at`, or 0 when none does: overlong
// forms, surrogates and code points past U+10FFFF are not characters.
[[nodiscard]] std::size_t character_length(std::string_view text, std::size_t at);

// The code point of `character`, one well-formed character.
[[nodiscard]] char32_t code_point(std::string_view character);

// Characters that end a line or turn the text around it where it is shown: the C0 controls, DEL,
// the C1 controls, the bidi embeddings, overrides and isolates (U+202A to U+202E, U+2066 to
// U+2069), the invisible marks that move neutral characters to either side (U+200E, U+200F,
// U+061C), and the line and paragraph separators (U+2028, U+2029).
[[nodiscard]] bool breaks_or_reorders_text(char32_t code_point);

}  // namespace vexa::utf8
