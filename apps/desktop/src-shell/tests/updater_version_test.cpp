/*
 * Checks Version::parse and its ordering against semantic-version precedence. Each ordered pair is
 * tested with `<`, `>` and `==` together, and each refused text must give an exact quoted error.
 */
#include "updater_version.h"

#include <array>
#include <compare>
#include <string_view>

#include <gtest/gtest.h>

namespace vexaro::updater {
namespace {

// `lower` must rank strictly below `higher`. The views point at literals.
struct Ordered {
  std::string_view lower;
  std::string_view higher;
};

// Each row: `lower` ranks strictly below `higher` (semver.org's precedence examples and more).
constexpr auto kOrdered = std::to_array<Ordered>({
    {"0.1.0", "0.2.0"},
    {"0.1.0", "0.1.1"},
    {"0.9.0", "0.10.0"},
    {"0.1.0", "1.0.0"},
    {"1.0.0-alpha", "1.0.0-alpha.1"},
    {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
    {"1.0.0-alpha.beta", "1.0.0-beta"},
    {"1.0.0-beta", "1.0.0-beta.2"},
    {"1.0.0-beta.2", "1.0.0-beta.11"},
    {"1.0.0-beta.11", "1.0.0-rc.1"},
    {"1.0.0-rc.1", "1.0.0"},
    {"0.1.0", "0.2.0-rc.1"},
    {"1.0.0-9", "1.0.0-a"},
});

TEST(UpdaterVersion, OrdersAsSemanticVersions) {
  for (const Ordered& row : kOrdered) {
    SCOPED_TRACE(::testing::Message() << row.lower << " < " << row.higher);
    const auto lower = Version::parse(row.lower);
    const auto higher = Version::parse(row.higher);
    // Stops before dereferencing a failed parse.
    ASSERT_TRUE(lower && higher);
    EXPECT_TRUE(*lower < *higher);
    EXPECT_TRUE(*higher > *lower);
    EXPECT_FALSE(*lower == *higher);
  }
}

// Build metadata after "+" does not affect equality.
TEST(UpdaterVersion, BuildMetadataDoesNotCount) {
  EXPECT_TRUE(*Version::parse("0.1.0+build.7") == *Version::parse("0.1.0"));
  EXPECT_TRUE(*Version::parse("0.1.0-rc.1+a") == *Version::parse("0.1.0-rc.1+b"));
}

TEST(UpdaterVersion, RefusesWhatIsNotASemanticVersion) {
  for (const std::string_view text :
       {"", "0.1", "0.1.0.0", "v0.1.0", "01.1.0", "0.01.0", "0.1.0-", "0.1.0+", "0.1.0-01",
        "0.1.0-a..b", "0.1.0-a_b", "0..1", " 0.1.0", "0.1.0 ", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    const auto parsed = Version::parse(text);
    ASSERT_FALSE(parsed);
    // The message quotes the input verbatim, e.g. `invalid version " 0.1.0"` with its leading
    // space kept.
    EXPECT_EQ(parsed.error(), fmt::format("invalid version \"{}\"", text));
  }
}

}  // namespace
}  // namespace vexaro::updater
