/*
 * Checks Version::parse, its comparison operators and names_version. The ordering test parses both
 * texts of each kOrdered row and requires `<`, `>` and `==` to agree. The refusal test requires an
 * exact error text for each rejected input. The names_version table pins where in an installer
 * file name a version counts.
 */
#include "updater/version.h"

#include <array>
#include <compare>
#include <string_view>

#include <gtest/gtest.h>

namespace vexaro::updater {
namespace {

// A pair of version texts in which `lower` must rank strictly below `higher`. The views point at
// string literals, so kOrdered can stay constexpr.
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

// All three operators are checked per row so none can disagree with the others. For example,
// "1.0.0-beta.2" < "1.0.0-beta.11" holds only if numeric identifiers compare as numbers, since as
// text "11" sorts before "2".
TEST(UpdaterVersion, OrdersAsSemanticVersions) {
  for (const Ordered& row : kOrdered) {
    SCOPED_TRACE(::testing::Message() << row.lower << " < " << row.higher);
    const auto lower = Version::parse(row.lower);
    const auto higher = Version::parse(row.higher);
    // Stops the row before dereferencing a failed parse.
    ASSERT_TRUE(lower && higher);
    EXPECT_TRUE(*lower < *higher);
    EXPECT_TRUE(*higher > *lower);
    EXPECT_FALSE(*lower == *higher);
  }
}

// Whatever follows "+" is left out of equality, after a plain release and after a pre-release
// alike.
TEST(UpdaterVersion, BuildMetadataDoesNotCount) {
  EXPECT_TRUE(*Version::parse("0.1.0+build.7") == *Version::parse("0.1.0"));
  EXPECT_TRUE(*Version::parse("0.1.0-rc.1+a") == *Version::parse("0.1.0-rc.1+b"));
}

// Each text must fail with an error that quotes it exactly as given, spaces and empty string
// included. For example, "01.1.0" and "0.1.0-01" carry a leading zero in a numeric identifier, and
// "0.1.0-" and "0.1.0+" end in an empty part.
TEST(UpdaterVersion, RefusesWhatIsNotASemanticVersion) {
  for (const std::string_view text :
       {"", "0.1", "0.1.0.0", "v0.1.0", "01.1.0", "0.01.0", "0.1.0-", "0.1.0+", "0.1.0-01",
        "0.1.0-a..b", "0.1.0-a_b", "0..1", " 0.1.0", "0.1.0 ", "18446744073709551616.0.0"}) {
    SCOPED_TRACE(text);
    const auto parsed = Version::parse(text);
    // Asserting failure first means error() is read only from a failed result.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), fmt::format("invalid version \"{}\"", text));
  }
}

// Whether an installer's name carries a version: between separators ("_", "-", a space, or the
// "." of the extension), never as a part of a longer number.
TEST(InstallerName, NamesTheVersionOnlyBetweenSeparators) {
  // `names` is what names_version(file, version) must return.
  struct Row {
    std::string_view file;
    std::string_view version;
    bool names;
  };
  constexpr Row kRows[] = {
      {"Vexaro_0.2.0_x64-setup.exe", "0.2.0", true},
      {"Vexaro-0.2.0.exe", "0.2.0", true},
      {"Vexaro 0.2.0 setup.msi", "0.2.0", true},
      {"Vexaro-0.2.0-setup.exe", "0.2.0", true},
      {"Vexaro 0.2.0.exe", "0.2.0", true},
      {"0.2.0.exe", "0.2.0", false},
      {"0.2.0", "0.2.0", false},
      {"Vexaro_0.2.0", "0.2.0", false},
      {"Vexaro_0.2.0.", "0.2.0", false},
      {"Vexaro.0.2.0.exe", "0.2.0", false},
      {"Vexaro_0.2.0)_x64-setup.exe", "0.2.0", false},
      {"Vexaro_0.0.9_x64-setup.exe (rebuilt for 1.2.3).exe", "1.2.3", false},
      {"Vexaro_0.2.0-rc.1_x64-setup.exe", "0.2.0-rc.1", true},
      {"Vexaro_0.2.0+build.5_x64-setup.exe", "0.2.0+build.5", true},
      {"Vexaro_0.0.9_x64-setup.exe", "9.9.9", false},
      {"Vexaro_0.0.9_x64-setup.exe", "0.0.9-rc.1", false},
      {"Vexaro_0.2.0_x64-setup.exe", "0.2", false},
      {"Vexaro_10.2.0_x64-setup.exe", "0.2.0", false},
      {"Vexaro_1.0.2.0_x64-setup.exe", "0.2.0", false},
      {"Vexaro_0.2.0.1_x64-setup.exe", "0.2.0", false},
      {"Vexaro_0.2.00_x64-setup.exe", "0.2.0", false},
      {"Vexaro_0.2.0x_x64-setup.exe", "0.2.0", false},
      {"Vexaro_v0.2.0_x64-setup.exe", "0.2.0", false},
      // What follows a hyphen may continue the version as a pre-release of it, which is another
      // version; a word that is no version (setup, x64) only ends it.
      {"Vexaro_0.2.0-rc.1_x64-setup.exe", "0.2.0", false},
      {"Vexaro-0.2.0-beta.exe", "0.2.0", false},
      {"Vexaro-0.2.0-Beta2-setup.exe", "0.2.0", false},
      {"Vexaro-0.2.0-rc1.exe", "0.2.0", false},
      {"Vexaro_0.2.0-1_x64-setup.exe", "0.2.0", false},
      {"Vexaro_0.2.0-preview.3.exe", "0.2.0", false},
      {"Vexaro_0.2.0-x.7_x64-setup.exe", "0.2.0", false},
      {"Vexaro 0.2.0-alpha setup.exe", "0.2.0", false},
      {"Vexaro_0.2.0--setup.exe", "0.2.0", false},
      {"Vexaro_0.2.0-.exe", "0.2.0", false},
      {"Vexaro_0.2.0-rc.1-2_x64-setup.exe", "0.2.0-rc.1", false},
      {"Vexaro_0.2.0-rc.1-setup.exe", "0.2.0-rc.1", true},
      {"Vexaro-0.2.0-x64.exe", "0.2.0", true},
      {"Vexaro-0.2.0-setup-x64.exe", "0.2.0", true},
      {"Vexaro_0.2.0-rc.1_and_0.2.0_x64-setup.exe", "0.2.0", true},
      {"Vexaro_0.2.0+build.5_x64-setup.exe", "0.2.0", false},
      {"Vexaro_10.2.0_and_0.2.0.exe", "0.2.0", true},
      {"installer.exe", "0.2.0", false},
      {"", "0.2.0", false},
  };
  // "Vexaro_10.2.0_and_0.2.0.exe" names 0.2.0 because a later match between separators counts even
  // when an earlier one sits inside a longer number. "0.2.0.exe" does not, because no separator
  // precedes the version.
  for (const Row& row : kRows)
    EXPECT_EQ(names_version(row.file, row.version), row.names) << row.file << " " << row.version;
}

}  // namespace
}  // namespace vexaro::updater
