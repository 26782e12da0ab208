#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The user's saved monitor set as "espacio.json" holds it.
namespace vexa_render::monitors {

using FloatPair = std::pair<float, float>;

// One monitor of a saved list.
struct SavedMonitor {
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  std::optional<FloatPair> pos;   // place in the glasses' anchor; written back unchanged
  std::optional<FloatPair> size;  // size in the glasses' anchor; cleared when the aspect changes
  std::uint32_t key = 0;          // identity within its list; 0 until the model hands one out
  friend bool operator==(const SavedMonitor&, const SavedMonitor&) = default;
};

// The whole saved layout: one list per glasses anchor and the guide flag.
struct SavedSpace {
  std::vector<SavedMonitor> monitors;  // the space anchor's list, the active one on this platform
  std::vector<SavedMonitor> screen;    // the screen anchor's list
  bool guide_done = false;
  friend bool operator==(const SavedSpace&, const SavedSpace&) = default;
};

// Three 1280 x 720 monitors with key 0.
[[nodiscard]] std::vector<SavedMonitor> default_monitors();
// Both lists default, guide not done.
[[nodiscard]] SavedSpace default_space();

// Reads the file's text; none when the file must be ignored as a whole (a repeated key, a value of
// the wrong type or out of range, a missing required key, anything after the value).
[[nodiscard]] std::optional<SavedSpace> parse_saved_space(std::string_view text);
// The file's text: pretty JSON, two blanks per level, keys in the file's fixed order.
[[nodiscard]] std::string saved_space_text(const SavedSpace& space);

}  // namespace vexa_render::monitors
