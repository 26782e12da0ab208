#include "vexa_phone/pairing_client.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vexa_phone {
namespace {

TEST(TypedCodeTest, ReadsOneLinePerCodeWithoutBlanks) {
  std::istringstream input("123 456\r\n 0 9 9 9 9 9\n");
  std::ostringstream prompt;
  const CodeSource codes = typed_code(input, prompt);
  EXPECT_EQ(codes(), "123456");
  EXPECT_EQ(codes(), "099999");
  EXPECT_EQ(codes(), std::nullopt);
  EXPECT_EQ(prompt.str(), "Code the PC shows: Code the PC shows: Code the PC shows: ");
}

}  // namespace
}  // namespace vexa_phone
