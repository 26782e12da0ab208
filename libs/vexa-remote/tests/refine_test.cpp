/*
 * Tests the sharp-tile pipeline: picking which tiles fit a byte budget, detecting tiles with too
 * many colours, encoding RGB pixels as PNG, and building tiles from due rectangles by reading
 * pixels through a callback. PNG output is checked in two ways. It is decoded with libspng to
 * compare pixels and chunk layout, and it is compared byte for byte with a libspng encoder set to
 * zlib level 6 and all row filters. Test pictures come from a seeded generator, so every run sees
 * the same bytes. CountingFrame records each read, so the tests can check which rectangles
 * build_sharp_tiles reads and in what order, both alone and on a TaskPool.
 */
#include "vexa_remote/refine.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace vexa_remote::refine {
namespace {

using Pair = std::pair<Rect, std::uint64_t>;

TEST(RefineTiles, ChoosesTheCheapestPerPixelWithinTheBudget) {
  struct Case {
    std::vector<Pair> tiles;
    std::uint64_t budget;
    std::vector<std::size_t> chosen;
  };
  // Cost per pixel, not total cost, decides the order: 500 on 256 x 64 is about 0.03 B/px, 600 on
  // 512 x 64 about 0.018, and 300 on 100 x 10 is 0.3.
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
    // Selection is greedy. A tile that would overflow the budget is skipped and later, cheaper
    // tiles are still tried, as 300 is after 500 in the second case.
    EXPECT_EQ(refine_tiles(c.tiles, c.budget), c.chosen);
  }
}

// The colour index goes into the red and green bytes with blue fixed at 7. This gives up to 65536
// distinct colours, repeating every `colours` pixels.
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
  // 256 x 64 is 16384 pixels, a quarter of which is 4096. So 4096 colours is not many and 4097 is.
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
  // EXPECT rather than ASSERT, so a failing step still returns a Decoded whose contents the
  // caller's checks will then reject.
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
  // Skips the 8-byte signature. Each chunk is a 4-byte big-endian length, a 4-byte type, the data
  // and a 4-byte CRC, hence 12 + length. The bound stops at a truncated header.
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
    // Mixes the index with its high bits so neighbouring bytes differ and the image does not
    // compress to nothing.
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
    // Every chunk between the first and last must be IDAT, with no ancillary chunks.
    for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
  }
}

// The PNG bytes of the encoder that sharp tiles always had: libspng with every row filter on and
// zlib level 6. Phones and kept tiles rely on these bytes, so the writer must keep them.
std::vector<std::uint8_t> reference_png(const std::vector<std::uint8_t>& rgb, std::uint16_t w, std::uint16_t h) {
  // The context is freed through the unique_ptr on every return path, including after a failed
  // EXPECT.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  EXPECT_EQ(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), 0);
  EXPECT_EQ(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6), 0);
  EXPECT_EQ(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL), 0);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  EXPECT_EQ(spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t size = 0;
  int error = 0;
  // The code takes ownership of the returned buffer and releases it with std::free.
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &size, &error), std::free);
  EXPECT_EQ(error, 0);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return {bytes, bytes + size};
}

struct Picture {
  const char* name;
  std::uint16_t w, h;
  // Called once per channel with the next generator output, so a picture can mix structure with
  // noise.
  std::uint8_t (*pixel)(std::size_t x, std::size_t y, std::size_t channel, std::uint32_t noise);
};

// Dark strokes on light grey, as text is.
std::uint8_t text(std::size_t x, std::size_t y, std::size_t, std::uint32_t noise) {
  // Strokes 7 pixels wide in every 9 and 10 rows in every 16, with about a quarter of those
  // samples dark.
  return (y % 16 < 10 && x % 9 < 7 && noise % 4 == 0) ? 0x20 : 0xF0;
}
std::uint8_t noise(std::size_t, std::size_t, std::size_t, std::uint32_t n) { return static_cast<std::uint8_t>(n); }
std::uint8_t gradient(std::size_t x, std::size_t y, std::size_t c, std::uint32_t) {
  return static_cast<std::uint8_t>(x * (c + 1) + y * 3);
}
// Rows whose plain and filtered bytes sit at 0x80 and 0x7F, where the scores are closest.
std::uint8_t near_half(std::size_t x, std::size_t y, std::size_t c, std::uint32_t n) {
  // Every third row is all 0x80. Other rows hold 0x7F, 0x80 or 0x81, depending on position parity
  // and noise.
  return static_cast<std::uint8_t>(y % 3 == 0 ? 0x80 : 0x80 + ((x + c) % 2) - (n % 3 == 0));
}
std::uint8_t sparse(std::size_t, std::size_t, std::size_t, std::uint32_t n) {
  // About one sample in 11 takes a noise byte, and the rest are light grey.
  return n % 11 == 0 ? static_cast<std::uint8_t>(n >> 8) : 0xF0;
}

class EncodePngBytes : public ::testing::TestWithParam<Picture> {};

TEST_P(EncodePngBytes, AreThoseOfTheEncoderTheTilesAlwaysHad) {
  const Picture& p = GetParam();
  std::vector<std::uint8_t> rgb(std::size_t{p.w} * p.h * 3);
  std::uint32_t seed = 12345;
  for (std::size_t y = 0; y < p.h; ++y) {
    for (std::size_t x = 0; x < p.w; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        // A linear congruential step. The upper 16 bits are passed on because the low bits of this
        // step repeat quickly.
        seed = seed * 1103515245 + 12345;
        rgb[(y * p.w + x) * 3 + c] = p.pixel(x, y, c, seed >> 16);
      }
    }
  }
  const auto png = encode_png(rgb, p.w, p.h);
  // Byte-for-byte equality, not just equal pixels, because phones and kept tiles depend on the
  // exact bytes.
  EXPECT_EQ(png, reference_png(rgb, p.w, p.h));
  EXPECT_EQ(decode(png).rgb, rgb);
}

// Test names come from each Picture's name, so they must stay unique and valid as test
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Pictures, EncodePngBytes,
    ::testing::Values(Picture{"TextTile", 256, 64, text}, Picture{"TextRow", 1536, 16, text},
                      Picture{"OnePixel", 1, 1, gradient}, Picture{"NarrowerThanABlock", 5, 9, noise},
                      Picture{"OddWidth", 37, 5, gradient}, Picture{"Gradient", 256, 64, gradient},
                      Picture{"NearHalf", 131, 40, near_half}, Picture{"Sparse", 200, 50, sparse},
                      Picture{"NoiseOverManyIdatChunks", 300, 100, noise},
                      Picture{"TallColumn", 1, 300, noise}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A 600 x 130 frame: flat grey, except a noise block in the cell at (256, 64).
class CountingFrame {
 public:
  // Records every requested rectangle before producing pixels, so the order of reads can be
  // checked.
  std::vector<std::uint8_t> read(Rect r) {
    reads.push_back(r);
    std::vector<std::uint8_t> rgb(r.area() * 3);
    for (std::uint32_t y = 0; y < r.h; ++y) {
      for (std::uint32_t x = 0; x < r.w; ++x) {
        const std::uint32_t fx = r.x + x;
        const std::uint32_t fy = r.y + y;
        // The noise block covers exactly the cell at column 1, row 1 of the 256 x 64 grid.
        const bool noise = fx >= 256 && fx < 512 && fy >= 64 && fy < 128;
        const std::uint32_t v = noise ? (fx * 7919 + fy * 104729) : 0x808080;
        // Copies the value's first three bytes in memory. For 0x808080 every byte is 0x80, so the
        // grey is the same on any byte order.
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
  // Frame size 600 x 130 clips the third due rectangle, which would reach 720 x 160.
  const auto tiles = build_sharp_tiles(due, kept, 600, 130, read);

  // The kept tile of the same rectangle is reused without a read; the other kept one stays.
  ASSERT_EQ(tiles.size(), 3U);
  EXPECT_EQ(tiles[0].rect, (Rect{0, 0, 256, 64}));
  EXPECT_EQ(tiles[0].png, (std::vector<std::uint8_t>{1, 2, 3}));
  // The reused kept tile is taken out of `kept`. The unmatched one stays for the caller.
  ASSERT_EQ(kept.size(), 1U);
  // The noise cell is read once and skipped. The part at (520, 120) is cut at the cell row and
  // clipped at the frame's edge: two parts, each read as its cell first, then itself.
  EXPECT_EQ(tiles[1].rect, (Rect{520, 120, 80, 8}));
  EXPECT_EQ(tiles[2].rect, (Rect{520, 128, 80, 2}));
  // The small rectangle (300, 70) lies inside the noise cell, so only that cell is read. Each
  // later part reads its clipped cell, (512, 64, 88, 64) and then (512, 128, 88, 2), before the
  // part itself.
  const std::vector<Rect> expected_reads{{256, 64, 256, 64}, {512, 64, 88, 64}, {520, 120, 80, 8},
                                         {512, 128, 88, 2},  {520, 128, 80, 2}};
  EXPECT_EQ(frame.reads, expected_reads);
  const auto decoded = decode(tiles[1].png);
  // Reading again appends to frame.reads, but that list has already been checked.
  EXPECT_EQ(decoded.rgb, frame.read(tiles[1].rect));
}

TEST(BuildSharpTiles, OnAPoolGivesTheSameTilesInTheSameOrder) {
  std::mutex mutex;
  CountingFrame frame;
  const PixelReader read = [&](Rect r) {
    // The pool calls the reader from several threads, and CountingFrame's read list is not shared
    // safely without the lock.
    std::lock_guard lock(mutex);
    return frame.read(r);
  };
  std::vector<Rect> due;
  // Rectangles start at y 0, 32, 64, 96 and 128 with x = 3y, so they overlap, cross cell edges and
  // run past the frame.
  for (std::uint16_t y = 0; y < 130; y += 32) due.push_back({static_cast<std::uint16_t>(y * 3), y, 300, 40});
  std::vector<SharpTile> kept_alone{{Rect{0, 0, 256, 40}, {9}}};
  // Each run gets its own copy, because build_sharp_tiles removes the kept tiles it reuses.
  std::vector<SharpTile> kept_pooled = kept_alone;
  const auto alone = build_sharp_tiles(due, kept_alone, 600, 130, read);
  vexa::TaskPool pool("vexa-nitido-9", 3);
  const auto pooled = build_sharp_tiles(due, kept_pooled, 600, 130, read, &pool);
  ASSERT_EQ(pooled.size(), alone.size());
  ASSERT_GT(alone.size(), 5u);
  for (std::size_t i = 0; i < alone.size(); ++i) {
    EXPECT_EQ(pooled[i].rect, alone[i].rect) << i;
    EXPECT_EQ(pooled[i].png, alone[i].png) << i;
  }
  EXPECT_TRUE(kept_pooled.empty());
  // The first due rectangle's leading piece (0, 0, 256, 40) matches the kept tile, so its bytes
  // come back untouched.
  EXPECT_EQ(pooled[0].png, (std::vector<std::uint8_t>{9}));
}

}  // namespace
}  // namespace vexa_remote::refine
