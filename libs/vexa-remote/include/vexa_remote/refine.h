#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "vexa/base/task_pool.h"
#include "vexa_remote/region.h"

// Sharp tiles: regions of a streamed display that stopped changing, resent as lossless PNG images
// within a byte budget. Pure functions; thread-compatible.
namespace vexa_remote::refine {

using region::Rect;

// One lossless tile: a PNG of exactly `rect`.
struct SharpTile {
  Rect rect;
  std::vector<std::uint8_t> png;
};

// RGB bytes (3 per pixel) with more distinct colours than a quarter of the pixels: photographs and
// video, where a PNG would be large. A trailing partial pixel is ignored.
[[nodiscard]] bool has_many_colours(std::span<const std::uint8_t> rgb);

// A PNG of `width` x `height` RGB pixels (rows from the top): IHDR, IDAT and IEND only, each row
// filtered adaptively, zlib level 6. `rgb` holds exactly width x height x 3 bytes.
[[nodiscard]] std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> rgb, std::uint16_t width,
                                                   std::uint16_t height);

// The tiles to send within `budget` bytes, cheapest per pixel first (stable): indices into
// `tiles` (rect, PNG length), ascending. The cheapest one is always chosen.
[[nodiscard]] std::vector<std::size_t> refine_tiles(std::span<const std::pair<Rect, std::uint64_t>> tiles,
                                                    std::uint64_t budget);

// Reads `rect` (inside the frame) as RGB, width x height x 3 bytes. Called from the pool's threads
// too when build_sharp_tiles is given one.
using PixelReader = std::function<std::vector<std::uint8_t>(Rect)>;

// The PNG tiles of `due` on a frame of `width` x `height`: each rectangle cut along the cell grid
// and clipped to the frame; a part whose rectangle equals a kept tile reuses it (moved out of
// `kept`, no pixels read); a part in a many-coloured cell is left out. With a pool, the parts are
// read and compressed side by side; the tiles come out in the same order either way.
[[nodiscard]] std::vector<SharpTile> build_sharp_tiles(std::span<const Rect> due, std::vector<SharpTile>& kept,
                                                       std::uint16_t width, std::uint16_t height,
                                                       const PixelReader& read, vexa::TaskPool* pool = nullptr);

}  // namespace vexa_remote::refine
