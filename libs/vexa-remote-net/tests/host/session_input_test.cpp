/*
 * Checks that text_pieces splits UTF-8 text into pieces of at most max bytes without splitting a
 * character, except where one character alone is longer than max and is cut at the byte limit.
 */
#include "host/session_input.h"

#include <gtest/gtest.h>

namespace vexa_remote_net::host {
namespace {

TEST(TextPiecesTest, PiecesStayWithinTheSizeAndNeverCutACharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"nothing", "", 4, {}},
      {"exactly one piece", "abcd", 4, {"abcd"}},
      {"one byte more", "abcde", 4, {"abcd", "e"}},
      {"a two-byte character across the cut", "abcñ", 4, {"abc", "ñ"}},
      {"a four-byte character across the cut", "a😀b", 4, {"a", "😀", "b"}},
      {"a four-byte character that fills a piece", "😀😀", 4, {"😀", "😀"}},
      {"a character longer than a piece is cut where it falls", "😀", 2, {"\xF0\x9F", "\x98\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For "abcñ" with max 4, ñ takes two bytes, so a cut at byte 4 would land inside it, and the
    // first piece stops at 3.
    const auto pieces = text_pieces(c.text, c.max);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces);
  }
}

}  // namespace
}  // namespace vexa_remote_net::host
