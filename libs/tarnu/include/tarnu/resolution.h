#pragma once

#include <cstdint>
#include <string>

// Names a monitor resolution for the page: "1080p", "4K" or "32:9".
namespace tarnu::resolution {

// The sides may come in either order; a zero side counts as 1 for the ratio.
[[nodiscard]] std::string resolution_label(std::uint32_t a, std::uint32_t b);

}  // namespace tarnu::resolution
