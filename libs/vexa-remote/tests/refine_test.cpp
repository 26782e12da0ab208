#include "vexa_remote/refine.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <array>
#include <cstring>
#include <memory>

namespace vexa_remote::refine {
namespace {

using Pair = std::pair<Rect, std::uint64_t>;

TEST(RefineTiles, ChoosesTheCheapestPerPixelWithinTheBudget) {
  struct Case {
    std::vector<Pair> tiles;
    std::uint64_t budget;
    std::vector<std::size_t> chosen;
  };
  const Rect cell{0, 0, 256, 64};
  const Rect small{0, 0, 8, 8};
  for (const auto& c : std::vector<Case>{
           // Budget 0: only the cheapest, whatever its size.
           {{{cell, 900}, {cell, 300}, {cell, 500}}, 0, {1}},
           // 600, 500, 300 in order of cost: 600 and 300 fit in 1000, 500 does not.
           {{{cell, 500}, {Rect{0, 0, 512, 64}, 600}, {Rect{0, 0, 100, 10}, 300}}, 1000, {1, 2}},
           // Equal cost: the earlier one wins.
           {{{cell, 700}, {cell, 700}}, 1000, {0}},
           // 2000 B on 256 x 64 (0.12 B/px) before 300 B on 8 x 8 (4.7 B/px).
           {{{small, 300}, {cell, 2000}}, 2000, {1}},
           {{}, 100, {}},
       }) {
    EXPECT_EQ(refine_tiles(c.tiles, c.budget), c.chosen);
  }
}

std::vector<std::uint8_t> distinct_colours(std::size_t pixels, std::size_t colours) {
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::size_t c = i % colours;
    rgb[3 * i] = c & 0xFF;
    rgb[3 * i + 1] = (c >> 8) & 0xFF;
    rgb[3 * i + 2] = 7;
  }
  return rgb;
}

TEST(HasManyColours, CountsAboveAQuarterOfThePixels) {
  EXPECT_FALSE(has_many_colours(distinct_colours(256 * 64, 4096)));
  EXPECT_TRUE(has_many_colours(distinct_colours(256 * 64, 4097)));
  EXPECT_TRUE(has_many_colours(distinct_colours(3, 1)));  // under 4 pixels: limit 0
  EXPECT_FALSE(has_many_colours(distinct_colours(4, 1)));
}

struct Decoded {
  spng_ihdr ihdr{};
  std::vector<std::uint8_t> rgb;
};

Decoded decode(const std::vector<std::uint8_t>& png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  Decoded out;
  EXPECT_EQ(spng_set_png_buffer(ctx.get(), png.data(), png.size()), 0);
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &out.ihdr), 0);
  std::size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size), 0);
  out.rgb.resize(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), out.rgb.data(), size, SPNG_FMT_RGB8, 0), 0);
  return out;
}

// Chunk types in file order.
std::vector<std::string> chunks(const std::vector<std::uint8_t>& png) {
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                                 std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    at += 12 + length;
  }
  return types;
}

TEST(EncodePng, RoundTripsExactlyWithOnlyTheThreeChunkKinds) {
  for (const auto& [w, h] : std::to_array<std::pair<std::uint16_t, std::uint16_t>>({{1, 1}, {256, 64}, {37, 5}})) {
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 7));
    const auto png = encode_png(rgb, w, h);
    ASSERT_GE(png.size(), 8U);
    EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    const auto decoded = decode(png);
    EXPECT_EQ(decoded.ihdr.width, w);
    EXPECT_EQ(decoded.ihdr.height, h);
    EXPECT_EQ(decoded.ihdr.bit_depth, 8);
    EXPECT_EQ(decoded.ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
    EXPECT_EQ(decoded.ihdr.interlace_method, 0);
    EXPECT_EQ(decoded.rgb, rgb);
    auto types = chunks(png);
    ASSERT_GE(types.size(), 3U);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
  }
}

// A 600 x 130 frame: flat grey, except a noise block in the cell at (256, 64).
class CountingFrame {
 public:
  std::vector<std::uint8_t> read(Rect r) {
    reads.push_back(r);
    std::vector<std::uint8_t> rgb(r.area() * 3);
    for (std::uint32_t y = 0; y < r.h; ++y) {
      for (std::uint32_t x = 0; x < r.w; ++x) {
        const std::uint32_t fx = r.x + x;
        const std::uint32_t fy = r.y + y;
        const bool noise = fx >= 256 && fx < 512 && fy >= 64 && fy < 128;
        const std::uint32_t v = noise ? (fx * 7919 + fy * 104729) : 0x808080;
        std::memcpy(&rgb[(y * r.w + x) * 3], &v, 3);
      }
    }
    return rgb;
  }
  std::vector<Rect> reads;
};

TEST(BuildSharpTiles, ReusesKeptTilesReadsCellThenPartAndSkipsNoise) {
  CountingFrame frame;
  const PixelReader read = [&](Rect r) { return frame.read(r); };
  std::vector<SharpTile> kept{{Rect{0, 0, 256, 64}, {1, 2, 3}}, {Rect{0, 64, 10, 10}, {4}}};
  const std::vector<Rect> due{{0, 0, 256, 64}, {300, 70, 20, 20}, {520, 120, 200, 40}};
  const auto tiles = build_sharp_tiles(due, kept, 600, 130, read);

  // The kept tile of the same rectangle is reused without a read; the other kept one stays.
  ASSERT_EQ(tiles.size(), 3U);
  EXPECT_EQ(tiles[0].rect, (Rect{0, 0, 256, 64}));
  EXPECT_EQ(tiles[0].png, (std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_EQ(kept.size(), 1U);
  // The noise cell is read once and skipped. The part at (520, 120) is cut at the cell row and
  // clipped at the frame's edge: two parts, each read as its cell first, then itself.
  EXPECT_EQ(tiles[1].rect, (Rect{520, 120, 80, 8}));
  EXPECT_EQ(tiles[2].rect, (Rect{520, 128, 80, 2}));
  const std::vector<Rect> expected_reads{{256, 64, 256, 64}, {512, 64, 88, 64}, {520, 120, 80, 8},
                                         {512, 128, 88, 2},  {520, 128, 80, 2}};
  EXPECT_EQ(frame.reads, expected_reads);
  const auto decoded = decode(tiles[1].png);
  EXPECT_EQ(decoded.rgb, frame.read(tiles[1].rect));
}

}  // namespace
}  // namespace vexa_remote::refine
