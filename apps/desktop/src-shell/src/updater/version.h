#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/base/result.h"

namespace vexaro::updater {

// A semantic version (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-",
// optional build metadata after "+". Ordering follows semver precedence; build metadata is
// ignored, so two versions that differ only there compare equal.
// Thread: thread-compatible value.
class Version {
 public:
  [[nodiscard]] static vexa::Result<Version> parse(std::string_view text);

  [[nodiscard]] std::strong_ordering operator<=>(const Version& other) const;
  [[nodiscard]] bool operator==(const Version& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }

 private:
  // A pre-release identifier: all digits compare as numbers, below any alphanumeric one.
  struct Identifier {
    bool numeric = false;
    std::uint64_t number = 0;
    std::string text;
  };
  static std::strong_ordering compare(const Identifier& a, const Identifier& b);

  std::uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::vector<Identifier> pre_release_;
};

// Whether the installer name `file` carries `version` between separators: right after "_", "-" or
// a space, and right before "_", a space, the "." of the name's extension (its last ".", with
// something after it), or a "-" that does not go on as a pre-release (a number, a tag such as
// "rc" or "beta", or identifiers joined by dots). "Vexaro_0.2.0_x64-setup.exe" and
// "Vexaro-0.2.0-setup.exe" name 0.2.0, not 0.2, 10.2.0 or 0.2.0.1; "Vexaro_0.2.0-rc.1_x64.exe"
// names 0.2.0-rc.1 and not 0.2.0; "Vexaro_0.2.0+5.exe" and "Vexaro (0.2.0).exe" name no version.
[[nodiscard]] bool names_version(std::string_view file, std::string_view version);

}  // namespace vexaro::updater
