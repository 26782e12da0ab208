#include "windows/input/pointer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "windows/outputs.h"

namespace vexa_os::windows::input {
namespace {

// Clamps to [0, 1] and keeps NaN, which the final conversion turns into 0.
float unit_fraction(float value) { return std::clamp(value, 0.0f, 1.0f); }

float last_pixel(std::uint32_t size) { return static_cast<float>(size > 0 ? size - 1 : 0); }

// max(size − 1, 1) in i32, the subtraction wrapping as the system's own arithmetic does.
float span_of(std::int32_t size) {
  const auto last = static_cast<std::int32_t>(static_cast<std::uint32_t>(size) - 1u);
  return static_cast<float>(std::max(last, 1));
}

}  // namespace

std::int32_t truncate_to_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::optional<facade::Input> absolute_pointer_input(facade::DisplayApi& display,
                                                    facade::InputApi& input,
                                                    std::uint32_t display_id, float x, float y) {
  const auto outputs = enumerate_outputs(display);
  const auto found = std::find_if(outputs.begin(), outputs.end(),
                                  [&](const DxgiOutput& o) { return o.id == display_id; });
  if (found == outputs.end()) return std::nullopt;

  const auto vx = static_cast<float>(input.get_system_metrics(facade::kSmXVirtualScreen));
  const auto vy = static_cast<float>(input.get_system_metrics(facade::kSmYVirtualScreen));
  const float vw = span_of(input.get_system_metrics(facade::kSmCxVirtualScreen));
  const float vh = span_of(input.get_system_metrics(facade::kSmCyVirtualScreen));

  const float px = unit_fraction(x) * last_pixel(found->width) + static_cast<float>(found->x);
  const float py = unit_fraction(y) * last_pixel(found->height) + static_cast<float>(found->y);
  const float nx = (px - vx) * 65535.0f / vw;
  const float ny = (py - vy) * 65535.0f / vh;
  return facade::Input::mouse(truncate_to_i32(nx), truncate_to_i32(ny), 0,
                              facade::kMouseEventMove | facade::kMouseEventVirtualDesk |
                                  facade::kMouseEventAbsolute);
}

}  // namespace vexa_os::windows::input
