#include "vexa_remote_net/phone_text.h"

#include <cstdint>

namespace vexa_remote_net {
namespace {

// The length of the UTF-8 character that starts at `at`, or 0 when none does.
std::size_t character_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return 0;
  if (at + length > text.size()) return 0;
  // The second byte's range also rules out overlong forms, surrogates and code points past
  // U+10FFFF, which a strict UTF-8 writer refuses.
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

bool is_control(std::string_view character) {
  const auto first = static_cast<std::uint8_t>(character[0]);
  if (character.size() == 1) return first < 0x20 || first == 0x7F;
  // U+0080 to U+009F.
  return character.size() == 2 && first == 0xC2 && static_cast<std::uint8_t>(character[1]) <= 0x9F;
}

}  // namespace

std::string bounded_phone_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size() && kept < kMaxPhoneTextChars;) {
    const std::size_t length = character_length(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    const std::string_view character = text.substr(at, length);
    at += length;
    if (is_control(character)) continue;
    out.append(character);
    ++kept;
  }
  return out;
}

}  // namespace vexa_remote_net
