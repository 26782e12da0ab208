#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vexa_os/facade/types.h"

namespace vexa_os::windows::physical {

// The listed mode that fits a wanted pixel size best: same refresh rate as the current mode,
// aspect within 2 % of the current aspect, then the nearest width on a logarithmic scale (the
// height only separates nearly equal widths). The first listed wins a tie. None when no mode
// qualifies.
[[nodiscard]] std::optional<std::size_t> choose_mode(const facade::DevMode& current,
                                                     std::span<const facade::DevMode> modes,
                                                     std::uint32_t wanted_width,
                                                     std::uint32_t wanted_height);

}  // namespace vexa_os::windows::physical
