#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

// Pixel-rectangle arithmetic for capture and streaming: clipping and scaling dirty rectangles, the
// capped list of dirty rectangles a stream merges, and the map of dirty cells (256 x 64 pixels)
// that it collects once they have stayed unchanged for 200 ms. Pure functions; the lists and maps
// belong to the caller.
namespace vexa_remote::region {

inline constexpr std::size_t kMaxDirtyRects = 24;
inline constexpr std::uint32_t kTileWidth = 256;
inline constexpr std::uint32_t kTileHeight = 64;
// How long a cell must stay unmarked before it is collected, microseconds.
inline constexpr std::uint64_t kTileQuietUs = 200000;

// Display pixels. Edges are computed in 32 bits, so they never wrap. Empty when w or h is 0.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;

  [[nodiscard]] std::uint32_t right() const { return std::uint32_t{x} + w; }
  [[nodiscard]] std::uint32_t bottom() const { return std::uint32_t{y} + h; }
  [[nodiscard]] bool empty() const { return w == 0 || h == 0; }
  [[nodiscard]] std::uint64_t area() const { return std::uint64_t{w} * h; }
  // Closed comparisons of the edges.
  [[nodiscard]] bool contains(const Rect& other) const;
  // Also true when the two only share an edge or a corner.
  [[nodiscard]] bool touches(const Rect& other) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};
static_assert(sizeof(Rect) == 8);

// The smallest rectangle holding both (an empty one adds nothing); sides saturate at 65535.
[[nodiscard]] Rect bounding_union(const Rect& a, const Rect& b);
[[nodiscard]] std::uint64_t overlap_area(const Rect& a, const Rect& b);
// Pixels the union covers that neither rectangle does; 0 at least.
[[nodiscard]] std::uint64_t waste(const Rect& a, const Rect& b);

// The part of `r` inside a frame at the origin; all zero when nothing is left.
[[nodiscard]] Rect clip_rect(const Rect& r, std::uint16_t width, std::uint16_t height);
// Scales by sx, sy in f32, flooring the start and ceiling the end so the result covers the area.
[[nodiscard]] Rect scale_rect(const Rect& r, float sx, float sy);

// Adds `r` to a dirty list: nothing when empty or already covered; otherwise merged with touching
// entries where that wastes little. Afterwards the list holds at most 24 rectangles.
void merge_dirty_rect(std::vector<Rect>& list, Rect r);

// Cuts each rectangle along the cell grid; pieces come by rectangle, row, then column, and a
// piece contained in an earlier piece is left out.
[[nodiscard]] std::vector<Rect> split_tiles(std::span<const Rect> rects);

// The cell of a piece: col = x >> 8, row = y >> 6. Ordered by column, then row.
struct TileKey {
  std::uint16_t col = 0;
  std::uint16_t row = 0;
  friend auto operator<=>(const TileKey&, const TileKey&) = default;
};

[[nodiscard]] TileKey tile_key(const Rect& piece);

struct TileEntry {
  Rect rect;                // union of the pieces marked since the cell was last collected
  std::uint64_t stamp = 0;  // latest marking, microseconds of the caller's monotonic clock
  friend bool operator==(const TileEntry&, const TileEntry&) = default;
};

// The dirty cells of one streamed display. Thread-compatible; the stream owns it.
struct TileMap {
  std::map<TileKey, TileEntry> tiles;
  std::uint64_t next_due = 0;  // the last collection time plus 200000 us

  // Stores `entry` under `key`, replacing what was there.
  void insert(TileKey key, TileEntry entry) { tiles.insert_or_assign(key, entry); }
  [[nodiscard]] const TileEntry* lookup(TileKey key) const;
  // Takes the entry out; none when the key is absent.
  std::optional<TileEntry> remove(TileKey key);
};

// Marks the cells that `rects` cover, clipped to the frame's size; an empty list marks the whole
// frame. A cell marked again keeps the union and the later stamp.
void mark_dirty_tiles(TileMap& map, std::span<const Rect> rects, const Rect& frame, std::uint64_t stamp);

// Takes out the cells unmarked for at least 200000 us, in key order, and sets `next_due`.
[[nodiscard]] std::vector<Rect> collect_tiles(TileMap& map, std::uint64_t now);

// When the earliest marked cell becomes due: its stamp plus 200000 us; none when the map is empty.
[[nodiscard]] std::optional<std::uint64_t> next_tile_deadline(const TileMap& map);

}  // namespace vexa_remote::region
