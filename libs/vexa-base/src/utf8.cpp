/*
 * Checks and decodes single UTF-8 characters, and flags code points that break lines or change
 * text direction.
 */
#include "vexa/base/utf8.h"

#include <cstdint>

namespace vexa::utf8 {

// Returns the byte length of the well-formed character at `at`, or 0 when the lead byte, the bytes
// left, or a continuation byte is wrong; for example E2 82 AC gives 3.
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are refused as leads because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  if (at + length > text.size()) return 0;
  // The second byte's range also rules out overlong forms, surrogates and code points past
  // U+10FFFF.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = at + 2; i < at + length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

char32_t code_point(std::string_view character) {
  const auto lead = static_cast<std::uint8_t>(character[0]);
  if (character.size() == 1) return lead;
  // Keeps the lead's payload bits: for three bytes, 0x7F >> 3 = 0x0F keeps the low four; each
  // continuation byte then adds six bits. `character` must be one whole valid character.
  char32_t value = lead & (0x7F >> character.size());
  for (std::size_t i = 1; i < character.size(); ++i)
    value = (value << 6) | (static_cast<std::uint8_t>(character[i]) & 0x3F);
  return value;
}

// True for C0 and C1 control codes, the direction marks, embeddings, overrides and isolates, and
// the line and paragraph separators.
bool breaks_or_reorders_text(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || c == 0x061C ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
         c == 0x2029;
}

}  // namespace vexa::utf8
