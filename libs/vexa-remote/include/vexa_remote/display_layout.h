#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Turns the layout the phone draws (each display a rectangle on a plane, larger y higher) into
// desktop positions in pixels around an anchor display. Displays stack in rows upwards from the
// anchor, sit edge to edge within a row and snap to their neighbour when both would rest on the
// same display below. Pure functions.
namespace vexa_remote::display_layout {

// One display to place.
struct LayoutItem {
  double width = 0;   // display pixels
  double height = 0;
  float x = 0;        // centre on the phone's layout plane
  float y = 0;        // larger is higher
  float w = 0;        // size on the layout plane
  float h = 0;
  std::uint32_t id = 0;
};

// A display's top-left corner in desktop pixels (y grows downwards).
struct LayoutPosition {
  std::uint32_t id = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const LayoutPosition&, const LayoutPosition&) = default;
};

// The anchor spans x from -width/2 to +width/2 and y from 0 to height.
struct AnchorSize {
  double width = 0;
  double height = 0;
};

// One position for each item: row 0 (the lowest) first, each row in x order. Whole numbers.
[[nodiscard]] std::vector<LayoutPosition> place_displays(std::span<const LayoutItem> items,
                                                         std::optional<AnchorSize> anchor);

// Positions relative to the anchor: x from its horizontal centre, y from its top edge; the anchor
// itself is left out. x can end in .5.
[[nodiscard]] std::vector<LayoutPosition> layout_around_anchor(std::span<const LayoutItem> items,
                                                               std::uint32_t anchor_id,
                                                               double anchor_width,
                                                               double anchor_height);

}  // namespace vexa_remote::display_layout
