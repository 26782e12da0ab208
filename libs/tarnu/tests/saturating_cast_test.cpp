/*
 * Checks that saturating_cast truncates a float or double toward zero when the result fits the
 * target integer. When it does not fit, the result clamps to the target's minimum or maximum, and
 * NaN of either sign becomes 0.
 */
#include "tarnu/saturating_cast.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tarnu {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SaturatingCastTest, TruncatesInsideAndSaturatesOutside) {
  EXPECT_EQ(saturating_cast<std::uint16_t>(65534.9f), 65534);
  EXPECT_EQ(saturating_cast<std::uint16_t>(65535.0f), 65535);
  EXPECT_EQ(saturating_cast<std::uint16_t>(1e9f), 65535);
  EXPECT_EQ(saturating_cast<std::uint16_t>(-0.9f), 0);
  EXPECT_EQ(saturating_cast<std::uint16_t>(-1e9f), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.5), -2);
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.5), 2147483647);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483649.0), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483520.0f), 2147483520);  // largest f32 below 2^31
  // 2147483648.0f is exactly 2^31, one above the int32 maximum, so it saturates instead of
  // converting.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0f), std::numeric_limits<std::int32_t>::max());
  // 2^64 - 2^40 is the largest f32 below 2^64 and converts exactly; the next f32, 2^64 itself,
  // saturates on the line after.
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446742974197923840.0f), 18446742974197923840ull);
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551616.0f), std::numeric_limits<std::uint64_t>::max());
  // -2^63 is exactly representable and equals the int64 minimum, so it converts without
  // saturating.
  EXPECT_EQ(saturating_cast<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
}

TEST(SaturatingCastTest, NotANumberIsZeroAndInfinitiesSaturate) {
  EXPECT_EQ(saturating_cast<std::uint32_t>(kNaN), 0u);
  EXPECT_EQ(saturating_cast<std::int16_t>(-kNaN), 0);
  EXPECT_EQ(saturating_cast<std::uint32_t>(kInf), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace tarnu
