#pragma once

#include <cstdint>
#include <optional>

#include "vexa_os/facade/dxgi.h"
#include "vexa_os/facade/input.h"

namespace vexa_os::windows::input {

// f32 to i32 by truncation toward zero, saturating; NaN gives 0.
[[nodiscard]] std::int32_t truncate_to_i32(float value);

// The absolute pointer move to the point (x, y) of a display, x and y fractions of its width and
// height clamped to [0, 1], normalised to 0..65535 over the virtual screen. None when no output
// has that display id. The outputs are enumerated afresh on each call.
[[nodiscard]] std::optional<facade::Input> absolute_pointer_input(facade::DisplayApi& display,
                                                                  facade::InputApi& input,
                                                                  std::uint32_t display_id,
                                                                  float x, float y);

}  // namespace vexa_os::windows::input
