#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vexa/base/result.h"

namespace vexaro::updater {

// The platform whose installer this build takes from a release document.
inline constexpr std::string_view kPlatform = "windows-x86_64";

// A release as the update feed describes it, with this platform's installer.
struct Release {
  std::string version;  // semantic version text
  std::optional<std::string> notes;
  std::string pub_date;   // RFC 3339, as the feed wrote it
  std::string url;        // the installer
  std::string signature;  // the text of the installer's ".minisig" file
};

// The feed's release document: {"version", "notes" (optional), "pub_date", "platforms":
// {"windows-x86_64": {"url", "signature"}}}, where "signature" is the base64 of the whole
// ".minisig" file. The version must be a semantic version.
[[nodiscard]] vexa::Result<Release> parse_manifest(std::string_view text);

}  // namespace vexaro::updater
