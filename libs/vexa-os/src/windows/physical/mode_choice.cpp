#include "windows/physical/mode_choice.h"

#include <algorithm>
#include <cmath>

namespace vexa_os::windows::physical {

std::optional<std::size_t> choose_mode(const facade::DevMode& current,
                                       std::span<const facade::DevMode> modes,
                                       std::uint32_t wanted_width, std::uint32_t wanted_height) {
  const double width = std::max<std::uint32_t>(wanted_width, 1);
  const double height = std::max<std::uint32_t>(wanted_height, 1);
  const double aspect = static_cast<double>(current.pels_width) /
                        static_cast<double>(std::max<std::uint32_t>(current.pels_height, 1));
  std::optional<std::size_t> best;
  double best_score = 0;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const auto& mode = modes[i];
    if (mode.display_frequency != current.display_frequency) continue;
    const double mode_height = std::max<std::uint32_t>(mode.pels_height, 1);
    const double mode_aspect = static_cast<double>(mode.pels_width) / mode_height;
    if (!(std::abs(mode_aspect / aspect - 1.0) <= 0.02)) continue;
    const double score = std::abs(std::log(static_cast<double>(mode.pels_width) / width)) +
                         0.001 * std::abs(std::log(mode_height / height));
    if (!best || score < best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

}  // namespace vexa_os::windows::physical
