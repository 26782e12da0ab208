/*
 * Keeps at most kMaxPhoneTextChars characters. Invalid bytes are skipped one at a time, and code
 * points that break or reorder text are dropped; skipped ones do not count toward the limit.
 */
#include "vexa_remote_net/phone_text.h"

#include "vexa/base/utf8.h"

namespace vexa_remote_net {

std::string bounded_phone_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size() && kept < kMaxPhoneTextChars;) {
    const std::size_t length = vexa::utf8::character_length(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    const std::string_view character = text.substr(at, length);
    at += length;
    if (vexa::utf8::breaks_or_reorders_text(vexa::utf8::code_point(character))) continue;
    out.append(character);
    ++kept;
  }
  return out;
}

}  // namespace vexa_remote_net
