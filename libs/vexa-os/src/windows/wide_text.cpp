/*
 * Converts text between the UTF-16 that Windows uses and UTF-8, putting U+FFFD in place of
 * anything that cannot be converted instead of failing. One decoder, decode_utf8, serves both the
 * UTF-8 to UTF-16 conversion and the validity check, and one encoder, append_utf8, writes all
 * UTF-8 output.
 */
#include "windows/wide_text.h"

#include <cstdint>
#include <optional>

namespace vexa_os::windows {
namespace {

// Picks 1 to 4 bytes by range. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `i`; none when it is not a valid one (overlong, surrogate,
// above U+10FFFF or cut short).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  // Requires i < text.size(). `i` moves past the sequence only on success, so on failure the
  // caller decides how far to skip.
  const std::uint8_t b0 = byte(i);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // The per-length minimum rejects overlong forms: 0xC0 0x80 decodes to 0, which is below 0x80.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += length;
  return c;
}

}  // namespace

std::u16string_view cut_at_nul(std::u16string_view units) {
  const auto nul = units.find(u'\0');
  return nul == std::u16string_view::npos ? units : units.substr(0, nul);
}

std::u16string_view cut_at_nul(std::span<const char16_t> units) {
  return cut_at_nul(std::u16string_view(units.data(), units.size()));
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  // One byte per unit is only a lower bound; longer output grows as needed.
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // A high surrogate counts as a pair only when a low one follows. A high surrogate at the end,
    // or before any other unit, falls to the U+FFFD branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = decode_utf8(text, i);
    // Only one byte is skipped after a failure, so a cut-short three-byte sequence at the end
    // yields one U+FFFD per byte.
    if (!c) {
      out.push_back(u'\uFFFD');
      ++i;
    } else if (*c >= 0x10000) {
      // Splits into a surrogate pair. U+1F600 minus 0x10000 is 0xF600; its top ten bits, 0x3D,
      // give 0xD83D, and its low ten bits, 0x200, give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((*c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((*c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(*c));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  // Empty text counts as valid; the loop stops at the first invalid sequence.
  while (i < text.size()) {
    if (!decode_utf8(text, i)) return false;
  }
  return true;
}

}  // namespace vexa_os::windows
