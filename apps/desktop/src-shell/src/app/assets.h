#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The embedded page: every built file brotli-compressed under its path, fixed at build time
// together with the script hash of the policy.
namespace vexaro::assets {

struct EmbeddedFile {
  std::string_view path;        // "/index.html", "/assets/..."
  const unsigned char* stored;  // one complete brotli stream
  size_t stored_size;
  size_t size;  // bytes of the file itself
};

// The table (generated from the built page).
[[nodiscard]] std::span<const EmbeddedFile> files();
// The page's one script bundle, and its policy hash "'sha256-<base64>'".
[[nodiscard]] std::string_view script_bundle_path();
[[nodiscard]] std::string_view script_hash();

// A path's file, decompressed; none for a path outside the table or a damaged stream.
[[nodiscard]] std::optional<std::string> lookup(std::string_view path);

// The default window icon: 32 x 32 RGBA pixels, row by row.
[[nodiscard]] std::vector<std::uint8_t> default_window_icon();

}  // namespace vexaro::assets
