/*
 * Chooses screen tiles that get a lossless PNG copy. has_many_colours rejects photo-like pixel
 * blocks, and refine_tiles picks tiles by bytes per pixel within a byte budget. build_sharp_tiles
 * cuts due rectangles into grid pieces, reuses matching tiles from kept, and reads and encodes the
 * rest, optionally on a TaskPool.
 */
#include "vexa_remote/refine.h"

#include <algorithm>
#include <compare>
#include <numeric>
#include <optional>

namespace vexa_remote::refine {

bool has_many_colours(std::span<const std::uint8_t> rgb) {
  // Allows one distinct colour per 12 bytes, or four pixels: a 192-byte block allows 16 colours
  // and returns true at the 17th.
  const std::size_t limit = rgb.size() / 12;
  // An open-addressing set at most half full; no 24-bit colour equals the empty mark.
  constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  std::size_t capacity = 16;
  while (capacity < 2 * (limit + 1)) capacity <<= 1;
  const std::size_t mask = capacity - 1;
  std::vector<std::uint32_t> slots(capacity, kEmpty);
  std::size_t count = 0;
  // Trailing bytes that do not make a whole pixel are ignored.
  for (std::size_t i = 0; i + 3 <= rgb.size(); i += 3) {
    const std::uint32_t colour = std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
    std::size_t slot = (colour * 2654435761u) & mask;
    while (slots[slot] != kEmpty && slots[slot] != colour) slot = (slot + 1) & mask;
    if (slots[slot] == kEmpty) {
      slots[slot] = colour;
      if (++count > limit) return true;
    }
  }
  return false;
}

std::vector<std::size_t> refine_tiles(std::span<const std::pair<Rect, std::uint64_t>> tiles, std::uint64_t budget) {
  std::vector<std::size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), 0);
  // Bytes per pixel of area, with an area of 0 counted as 1 to avoid dividing by zero.
  const auto cost = [&](std::size_t i) {
    return static_cast<double>(tiles[i].second) / static_cast<double>(std::max<std::uint64_t>(tiles[i].first.area(), 1));
  };
  // strong_order gives doubles a total order, and stable_sort keeps input order among equal costs.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::strong_order(cost(a), cost(b)) < 0;
  });
  std::vector<std::size_t> chosen;
  std::uint64_t sum = 0;
  for (const std::size_t i : order) {
    // Greedy pass, cheapest first: a tile that would overrun the budget is skipped, but later
    // tiles may still fit. The first tile is always taken, so non-empty input never returns
    // nothing. Example: budget 100 with sizes 80, 30, 15 takes 80, skips 30 and takes 15.
    if (!chosen.empty() && sum + tiles[i].second > budget) continue;
    chosen.push_back(i);
    sum += tiles[i].second;
  }
  // Indices are returned ascending, not in cost order.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::vector<SharpTile> build_sharp_tiles(std::span<const Rect> due, std::vector<SharpTile>& kept, std::uint16_t width,
                                         std::uint16_t height, const PixelReader& read, vexa::TaskPool* pool) {
  // One slot per part, in order: a reused tile at once, or a part to read and compress.
  struct Slot {
    Rect part;
    Rect cell;
    std::optional<SharpTile> tile;
  };
  std::vector<Slot> slots;
  std::vector<std::size_t> work;
  for (const Rect& piece : region::split_tiles(due)) {
    // Pieces that start off the frame, or are empty after clipping, are dropped.
    if (piece.x >= width || piece.y >= height) continue;
    const Rect part{piece.x, piece.y, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, piece.right()) - piece.x),
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(height, piece.bottom()) - piece.y)};
    if (part.empty()) continue;
    // A kept tile with exactly this rect is moved into the slot and erased from kept, so it is
    // used at most once and kept ends up holding only unused tiles.
    const auto reused = std::find_if(kept.begin(), kept.end(), [&](const SharpTile& t) { return t.rect == part; });
    if (reused != kept.end()) {
      slots.push_back({part, part, std::move(*reused)});
      kept.erase(reused);
      continue;
    }
    // The cell is the whole grid tile around the part, clipped to the frame, so the colour test
    // judges the full tile rather than a small piece of it.
    const auto cx = static_cast<std::uint16_t>(part.x / region::kTileWidth * region::kTileWidth);
    const auto cy = static_cast<std::uint16_t>(part.y / region::kTileHeight * region::kTileHeight);
    const Rect cell{cx, cy, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, cx + region::kTileWidth) - cx),
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(height, cy + region::kTileHeight) - cy)};
    work.push_back(slots.size());
    slots.push_back({part, cell, std::nullopt});
  }
  // Each work item writes only its own slot, and slots does not grow after this point, so items
  // may run in parallel.
  const auto make = [&](std::size_t i) {
    Slot& slot = slots[work[i]];
    auto pixels = read(slot.cell);
    // A many-coloured cell leaves the slot empty, and the part is left out of the result.
    if (has_many_colours(pixels)) return;
    // The part is read a second time only when it is smaller than its cell.
    if (slot.part != slot.cell) pixels = read(slot.part);
    slot.tile = SharpTile{slot.part, encode_png(pixels, slot.part.w, slot.part.h)};
  };
  if (pool != nullptr) {
    pool->run(work.size(), make);
  } else {
    for (std::size_t i = 0; i < work.size(); ++i) make(i);
  }
  std::vector<SharpTile> out;
  // Output keeps split order and skips rejected parts.
  for (auto& slot : slots) {
    if (slot.tile) out.push_back(std::move(*slot.tile));
  }
  return out;
}

}  // namespace vexa_remote::refine
