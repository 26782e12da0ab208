#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Texts a phone sends that the host passes on: its name (to the page, the log and "phones.json")
// and its PC VR client's name.
namespace vexa_remote_net {

// What a person needs of a phone's name; longer texts are cut.
inline constexpr std::size_t kMaxPhoneTextChars = 64;

// The text without the characters that break or turn a line around (C0, DEL, C1, the bidi
// embeddings, overrides and isolates, the line and paragraph separators), cut after
// kMaxPhoneTextChars characters (code points), never inside one. A byte that starts no valid
// UTF-8 character is left out too, so the result is always valid UTF-8.
[[nodiscard]] std::string bounded_phone_text(std::string_view text);

}  // namespace vexa_remote_net
