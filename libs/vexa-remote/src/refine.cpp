#include "vexa_remote/refine.h"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

#include "vexa/base/fatal.h"

namespace vexa_remote::refine {
namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
struct CFree {
  void operator()(void* p) const { std::free(p); }
};

// Only a programming error (bad sizes) or memory exhaustion makes libspng refuse.
void check(int code) {
  if (code != 0) vexa::fatal(fmt::format("PNG: {}", spng_strerror(code)));
}

}  // namespace

bool has_many_colours(std::span<const std::uint8_t> rgb) {
  const std::size_t limit = rgb.size() / 12;
  // An open-addressing set at most half full; no 24-bit colour equals the empty mark.
  constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  std::size_t capacity = 16;
  while (capacity < 2 * (limit + 1)) capacity <<= 1;
  const std::size_t mask = capacity - 1;
  std::vector<std::uint32_t> slots(capacity, kEmpty);
  std::size_t count = 0;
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

std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> rgb, std::uint16_t width, std::uint16_t height) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) vexa::fatal("PNG: sin memoria");
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1));
  check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6));
  check(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL));
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  check(spng_set_ihdr(ctx.get(), &ihdr));
  check(spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE));
  std::size_t size = 0;
  int error = 0;
  std::unique_ptr<void, CFree> buffer(spng_get_png_buffer(ctx.get(), &size, &error));
  check(error);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return {bytes, bytes + size};
}

std::vector<std::size_t> refine_tiles(std::span<const std::pair<Rect, std::uint64_t>> tiles, std::uint64_t budget) {
  std::vector<std::size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), 0);
  const auto cost = [&](std::size_t i) {
    return static_cast<double>(tiles[i].second) / static_cast<double>(std::max<std::uint64_t>(tiles[i].first.area(), 1));
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::strong_order(cost(a), cost(b)) < 0;
  });
  std::vector<std::size_t> chosen;
  std::uint64_t sum = 0;
  for (const std::size_t i : order) {
    if (!chosen.empty() && sum + tiles[i].second > budget) continue;
    chosen.push_back(i);
    sum += tiles[i].second;
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::vector<SharpTile> build_sharp_tiles(std::span<const Rect> due, std::vector<SharpTile>& kept, std::uint16_t width,
                                         std::uint16_t height, const PixelReader& read) {
  std::vector<SharpTile> out;
  for (const Rect& piece : region::split_tiles(due)) {
    if (piece.x >= width || piece.y >= height) continue;
    const Rect part{piece.x, piece.y, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, piece.right()) - piece.x),
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(height, piece.bottom()) - piece.y)};
    if (part.empty()) continue;
    const auto reused = std::find_if(kept.begin(), kept.end(), [&](const SharpTile& t) { return t.rect == part; });
    if (reused != kept.end()) {
      out.push_back(std::move(*reused));
      kept.erase(reused);
      continue;
    }
    const auto cx = static_cast<std::uint16_t>(part.x / region::kTileWidth * region::kTileWidth);
    const auto cy = static_cast<std::uint16_t>(part.y / region::kTileHeight * region::kTileHeight);
    const Rect cell{cx, cy, static_cast<std::uint16_t>(std::min<std::uint32_t>(width, cx + region::kTileWidth) - cx),
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(height, cy + region::kTileHeight) - cy)};
    auto pixels = read(cell);
    if (has_many_colours(pixels)) continue;
    if (part != cell) pixels = read(part);
    out.push_back({part, encode_png(pixels, part.w, part.h)});
  }
  return out;
}

}  // namespace vexa_remote::refine
