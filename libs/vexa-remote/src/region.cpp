/*
 * Rectangle geometry for tracking changed screen areas in 16-bit coordinates. merge_dirty_rect
 * gathers damage into a short list, joining rectangles that contain each other or touch cheaply,
 * and forces merges while the list exceeds kMaxDirtyRects. split_tiles cuts rectangles on a
 * kTileWidth by kTileHeight grid. TileMap keeps one stamped entry per grid block: mark_dirty_tiles
 * adds damage, collect_tiles removes blocks quiet for kTileQuietUs, and next_tile_deadline tells
 * when the next block falls due.
 */
#include "vexa_remote/region.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarnu/saturating_cast.h"

namespace vexa_remote::region {
namespace {

// The longest side a Rect's 16-bit width or height can hold.
constexpr std::uint32_t kMaxSide = 65535;
// Touching rectangles merge when their waste stays within this many pixels.
constexpr std::uint64_t kSmallWaste = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps at the maximum instead of wrapping.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Constant time, but the last element takes the removed one's place, so order is not kept.
void swap_remove(std::vector<Rect>& list, std::size_t i) {
  list[i] = list.back();
  list.pop_back();
}

}  // namespace

bool Rect::contains(const Rect& o) const {
  return x <= o.x && y <= o.y && right() >= o.right() && bottom() >= o.bottom();
}

bool Rect::touches(const Rect& o) const {
  // Inclusive edges: {0,0,10,10} and {10,0,5,5} touch because they share x = 10, and corner
  // contact counts too.
  return right() >= o.x && o.right() >= x && bottom() >= o.y && o.bottom() >= y;
}

// An empty side is ignored. Sides are clamped to kMaxSide so they fit in 16 bits, which can leave
// a union short of the farther edge.
Rect bounding_union(const Rect& a, const Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const std::uint16_t x = std::min(a.x, b.x);
  const std::uint16_t y = std::min(a.y, b.y);
  const std::uint32_t w = std::min(std::max(a.right(), b.right()) - x, kMaxSide);
  const std::uint32_t h = std::min(std::max(a.bottom(), b.bottom()) - y, kMaxSide);
  return {x, y, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
}

std::uint64_t overlap_area(const Rect& a, const Rect& b) {
  // Signed arithmetic makes disjoint spans negative, and those give 0.
  const std::int64_t w = std::int64_t{std::min(a.right(), b.right())} - std::max(a.x, b.x);
  const std::int64_t h = std::int64_t{std::min(a.bottom(), b.bottom())} - std::max(a.y, b.y);
  return w > 0 && h > 0 ? static_cast<std::uint64_t>(w * h) : 0;
}

// Pixels of the bounding box covered by neither rect. {0,0,10,10} with {20,20,10,10} gives 900 -
// 200 = 700, while side-by-side squares give 0.
std::uint64_t waste(const Rect& a, const Rect& b) {
  const std::uint64_t covered = a.area() + b.area() - overlap_area(a, b);
  const std::uint64_t total = bounding_union(a, b).area();
  return total > covered ? total - covered : 0;
}

Rect clip_rect(const Rect& r, std::uint16_t width, std::uint16_t height) {
  const std::uint32_t right = std::min<std::uint32_t>(width, r.right());
  // Returns an empty Rect when r starts at or past the frame edge.
  if (right <= r.x) return {};
  const std::uint32_t bottom = std::min<std::uint32_t>(height, r.bottom());
  if (bottom <= r.y) return {};
  return {r.x, r.y, static_cast<std::uint16_t>(right - r.x), static_cast<std::uint16_t>(bottom - r.y)};
}

// Scales outward by flooring the start and ceiling the end, so every touched pixel stays covered:
// x 3, w 2 with sx 0.5 gives 1..3, so x 1, w 2. Negative lengths become 0 and sides are clamped to
// kMaxSide.
Rect scale_rect(const Rect& r, float sx, float sy) {
  // fmax turns a NaN start into 0 as well.
  const float x0 = std::fmax(std::floor(static_cast<float>(r.x) * sx), 0.0f);
  const float y0 = std::fmax(std::floor(static_cast<float>(r.y) * sy), 0.0f);
  const float x1 = std::ceil(static_cast<float>(r.right()) * sx);
  const float y1 = std::ceil(static_cast<float>(r.bottom()) * sy);
  const auto side = [](float length) {
    return static_cast<std::uint16_t>(
        std::min(tarnu::saturating_cast<std::uint32_t>(std::fmax(length, 0.0f)), kMaxSide));
  };
  return {tarnu::saturating_cast<std::uint16_t>(std::fmin(x0, 65535.0f)),
          tarnu::saturating_cast<std::uint16_t>(std::fmin(y0, 65535.0f)), side(x1 - x0), side(y1 - y0)};
}

void merge_dirty_rect(std::vector<Rect>& list, Rect r) {
  if (r.empty()) return;
  std::size_t i = 0;
  while (i < list.size()) {
    const Rect e = list[i];
    // r already lies inside an entry, so the list is unchanged.
    if (e.contains(r)) return;
    bool candidate = r.contains(e);
    if (!candidate && e.touches(r)) {
      const std::uint64_t w = waste(r, e);
      // Touching rects merge when the waste is at most half their summed areas, or at most
      // kSmallWaste.
      candidate = w <= (r.area() + e.area()) / 2 || w <= kSmallWaste;
    }
    if (!candidate) {
      ++i;
      continue;
    }
    // Swallow the entry and look again from the start with the grown rectangle.
    r = bounding_union(r, e);
    swap_remove(list, i);
    // The scan restarts because the grown r may now qualify against entries already passed.
    i = 0;
  }
  list.push_back(r);
  // Over the limit, the pair with the least waste is merged, found by checking every pair; on ties
  // the first pair found wins. This repeats until the list fits.
  while (list.size() > kMaxDirtyRects) {
    std::size_t best_i = 0;
    std::size_t best_j = 1;
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t a = 0; a < list.size(); ++a) {
      for (std::size_t b = a + 1; b < list.size(); ++b) {
        const std::uint64_t w = waste(list[a], list[b]);
        if (w < best) {
          best = w;
          best_i = a;
          best_j = b;
        }
      }
    }
    list[best_i] = bounding_union(list[best_i], list[best_j]);
    swap_remove(list, best_j);
  }
}

std::vector<Rect> split_tiles(std::span<const Rect> rects) {
  std::vector<Rect> pieces;
  for (const Rect& r : rects) {
    if (r.empty()) continue;
    // Bands past the 16-bit coordinate space hold nothing a display can show.
    for (std::uint32_t top = r.y & ~(kTileHeight - 1); top < r.bottom() && top <= kMaxSide; top += kTileHeight) {
      for (std::uint32_t left = r.x & ~(kTileWidth - 1); left < r.right() && left <= kMaxSide;
           left += kTileWidth) {
        const std::uint32_t px = std::max<std::uint32_t>(left, r.x);
        const std::uint32_t py = std::max<std::uint32_t>(top, r.y);
        const Rect piece{static_cast<std::uint16_t>(px), static_cast<std::uint16_t>(py),
                         static_cast<std::uint16_t>(std::min(left + kTileWidth, r.right()) - px),
                         static_cast<std::uint16_t>(std::min(top + kTileHeight, r.bottom()) - py)};
        // A piece inside an earlier piece, as happens when input rects overlap, is dropped; pieces
        // that overlap only partly are both kept.
        const bool covered =
            std::any_of(pieces.begin(), pieces.end(), [&](const Rect& p) { return p.contains(piece); });
        if (!covered) pieces.push_back(piece);
      }
    }
  }
  return pieces;
}

TileKey tile_key(const Rect& piece) {
  // Pieces in the same 256-by-64 block share a key: x of 300 and of 500 both give column 1.
  return {static_cast<std::uint16_t>(piece.x >> 8), static_cast<std::uint16_t>(piece.y >> 6)};
}

const TileEntry* TileMap::lookup(TileKey key) const {
  const auto found = tiles.find(key);
  // The pointer refers into the map and stays valid only until that entry is erased.
  return found == tiles.end() ? nullptr : &found->second;
}

std::optional<TileEntry> TileMap::remove(TileKey key) {
  const auto found = tiles.find(key);
  if (found == tiles.end()) return std::nullopt;
  TileEntry entry = found->second;
  tiles.erase(found);
  return entry;
}

void mark_dirty_tiles(TileMap& map, std::span<const Rect> rects, const Rect& frame, std::uint64_t stamp) {
  std::vector<Rect> dirty;
  // No rects means the whole frame changed. Otherwise only frame.w and frame.h bound the clipping.
  if (rects.empty()) {
    dirty.push_back(frame);
  } else {
    for (const Rect& r : rects) dirty.push_back(clip_rect(r, frame.w, frame.h));
  }
  for (const Rect& piece : split_tiles(dirty)) {
    const auto [slot, added] = map.tiles.try_emplace(tile_key(piece), TileEntry{piece, stamp});
    if (!added) {
      // An existing entry grows to cover both rects and keeps the later stamp, so a block falls
      // due only after it has been quiet since its last change.
      slot->second.rect = bounding_union(slot->second.rect, piece);
      slot->second.stamp = std::max(slot->second.stamp, stamp);
    }
  }
}

std::vector<Rect> collect_tiles(TileMap& map, std::uint64_t now) {
  std::vector<Rect> due;
  for (auto it = map.tiles.begin(); it != map.tiles.end();) {
    // A stamp later than now counts as age 0.
    const std::uint64_t age = now > it->second.stamp ? now - it->second.stamp : 0;
    if (age >= kTileQuietUs) {
      due.push_back(it->second.rect);
      it = map.tiles.erase(it);
    } else {
      ++it;
    }
  }
  // next_due is set to now plus kTileQuietUs whether or not any entries remain.
  map.next_due = saturating_add(now, kTileQuietUs);
  return due;
}

std::optional<std::uint64_t> next_tile_deadline(const TileMap& map) {
  if (map.tiles.empty()) return std::nullopt;
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [key, entry] : map.tiles) earliest = std::min(earliest, entry.stamp);
  // The earliest stamp plus the quiet time, saturating; the result is nullopt when the map is
  // empty.
  return saturating_add(earliest, kTileQuietUs);
}

}  // namespace vexa_remote::region
