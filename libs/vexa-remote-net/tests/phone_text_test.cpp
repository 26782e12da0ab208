/*
 * Checks bounded_phone_text against a table of byte strings and the text it must give back. It
 * drops C0, DEL and C1 controls, bidi marks and isolates, line and paragraph separators, and bytes
 * that are not valid UTF-8, and keeps every other character. It then cuts the result to 64
 * characters. Dropped characters do not count towards the 64, and the count is in characters, not
 * bytes.
 */
#include "vexa_remote_net/phone_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa_remote_net {
namespace {

// Concatenates `text` `times` times; zero times gives an empty string.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(BoundedPhoneText, LeavesOutControlsAndCutsAfterSixtyFourCharacters) {
  // `in` is taken as raw bytes, so a case can hold an embedded NUL. The C0 case builds its string
  // with an explicit length of 14 so that the `\0` and the " 8" after it stay in the input.
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // The 64-character cut is checked with one-, three- and four-byte characters. In the 4 MiB case,
  // 4 << 20 is 4194304 bytes of 'N', and only 64 remain.
  const Case cases[] = {
      {"plain", "Pixel 8 de Ana", "Pixel 8 de Ana"},
      {"empty", "", ""},
      {"C0, DEL and C1 controls", std::string("Pi\nxel\x1b[2J\x7f\0 8", 14) + "\xc2\x85\xc2\x9f", "Pixel[2J 8"},
      // Characters that turn the rest of a line around or start a new one where the name is shown.
      {"bidi embeddings and overrides",
       "Pi\xe2\x80\xaa" "x\xe2\x80\xab" "e\xe2\x80\xac" "l\xe2\x80\xad" " \xe2\x80\xae" "8", "Pixel 8"},
      {"bidi isolates", "\xe2\x81\xa6" "A\xe2\x81\xa7" "n\xe2\x81\xa8" "a\xe2\x81\xa9", "Ana"},
      {"implicit bidi marks", "\xe2\x80\x8e" "Pi\xe2\x80\x8f" "xel\xd8\x9c" " 8", "Pixel 8"},
      {"line and paragraph separators", "Pixel\xe2\x80\xa8" "8\xe2\x80\xa9", "Pixel8"},
      {"their neighbours stay", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // The joiner holds emoji sequences together: a family stays one.
      {"the marks' neighbours stay", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 \xe2\x80\x90\xd8\x9b\xd8\x9d",
       "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 \xe2\x80\x90\xd8\x9b\xd8\x9d"},
      {"they do not count", repeat("\xe2\x80\xae", 80) + repeat("c", 64), repeat("c", 64)},
      {"letters beside C1 stay", "\xc2\xa0\xc3\xb1" "and\xc3\xba", "\xc2\xa0\xc3\xb1" "and\xc3\xba"},
      {"64 characters stay", repeat("a", 64), repeat("a", 64)},
      {"the 65th goes", repeat("a", 65), repeat("a", 64)},
      {"counted in characters, not bytes", repeat("\xe2\x82\xac", 70), repeat("\xe2\x82\xac", 64)},
      {"four-byte characters", repeat("\xf0\x9f\x93\xb1", 65), repeat("\xf0\x9f\x93\xb1", 64)},
      {"controls do not count", repeat("\n", 100) + repeat("b", 64), repeat("b", 64)},
      {"bytes that start no character", "a\xff\xc3(b\xe2\x82", "a(b"},
      // What a strict UTF-8 writer (the JSON of the page and "phones.json") refuses.
      {"surrogates and overlong forms", "a\xed\xa0\x80" "b\xe0\x80\xaf" "c\xf0\x80\x80\xaf" "d\xf4\x90\x80\x80" "e",
       "abcde"},
      {"the edges of each length stay", "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {"4 MiB", repeat("N", 4 << 20), repeat("N", 64)},
  };
  // Streaming `what` names the failing case, since the loop runs every case under one test.
  for (const Case& c : cases) EXPECT_EQ(bounded_phone_text(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace vexa_remote_net
