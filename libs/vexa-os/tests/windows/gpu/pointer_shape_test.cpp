/*
 * Tests decode_pointer_shape, which turns a pointer-shape buffer and its PointerShapeInfo into
 * 4-byte pixels plus a hot spot, or into no value. Monochrome shapes are read as an AND mask
 * followed by an XOR mask, so the output is half the declared height. Missing monochrome bytes
 * read as zero. Colour pixels come out premultiplied by their alpha. Short colour buffers,
 * masked-colour shapes and unknown types are refused.
 */
#include "windows/gpu/pointer_shape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexa_os::windows::gpu {
namespace {

using ::testing::ElementsAre;

// Every test builds its info here, so the hot spot is always (3, 4), which the first test expects
// to see copied out unchanged.
facade::PointerShapeInfo info(std::uint32_t type, std::uint32_t w, std::uint32_t h,
                              std::uint32_t pitch) {
  return {.type = type, .width = w, .height = h, .pitch = pitch, .hot_spot = {3, 4}};
}

TEST(DecodePointerShape, MonochromeHalvesTheHeightAndMapsEachMaskPair) {
  // 4 pixels wide, 32 rows: 16 of AND mask then 16 of XOR mask. Row 0 pixels: (AND, XOR) =
  // (0,0) (0,1) (1,0) (1,1).
  std::vector<std::uint8_t> bytes(32, 0);
  bytes[0] = 0b0011'0000;   // AND row 0
  bytes[16] = 0b0101'0000;  // XOR row 0
  // Pitch 1 means each 4-pixel mask row is one byte, read from its high bit down.
  const auto shape = decode_pointer_shape(bytes, info(facade::kPointerShapeMonochrome, 4, 32, 1));
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->height, 16u);
  EXPECT_EQ(shape->hot_x, 3);
  EXPECT_EQ(shape->hot_y, 4);
  const std::vector<std::uint8_t> row0(shape->pixels.begin(), shape->pixels.begin() + 16);
  // Traced per pixel: (0,0) gives opaque black, (0,1) opaque white, (1,0) fully transparent and
  // (1,1) opaque black again. After row 0 come the next row's pixels.
  EXPECT_THAT(row0, ElementsAre(0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 255));
}

TEST(DecodePointerShape, MonochromeBytesPastTheBufferCountAsZero) {
  // Width 1 and height 2 give one AND row and one XOR row, both read past the empty buffer as 0,
  // so the single pixel is opaque black.
  const auto shape = decode_pointer_shape({}, info(facade::kPointerShapeMonochrome, 1, 2, 1));
  ASSERT_TRUE(shape.has_value());
  EXPECT_THAT(shape->pixels, ElementsAre(0, 0, 0, 255));
  // A declared height of 1 halves to 0 rows, so nothing is produced even though the call succeeds.
  EXPECT_TRUE(decode_pointer_shape({}, info(facade::kPointerShapeMonochrome, 8, 1, 1))
                  ->pixels.empty());
}

TEST(DecodePointerShape, ColourIsPremultiplied) {
  const std::vector<std::uint8_t> bytes{200, 100, 50, 128, 200, 100, 50, 255, 200, 100, 50, 0};
  // Pitch 12 is three 4-byte pixels. At alpha 128, 200 becomes 200 × 128 / 255 = 100.4, truncated
  // to 100, then 50 and 25. Alpha 255 leaves the colour as it is and alpha 0 zeroes it.
  const auto shape = decode_pointer_shape(bytes, info(facade::kPointerShapeColor, 3, 1, 12));
  ASSERT_TRUE(shape.has_value());
  EXPECT_THAT(shape->pixels,
              ElementsAre(100, 50, 25, 128, 200, 100, 50, 255, 0, 0, 0, 0));
}

TEST(DecodePointerShape, PremultiplyIsExactForEveryByte) {
  std::vector<std::uint8_t> bytes;
  for (int c = 0; c < 256; ++c) {
    for (int a = 0; a < 256; ++a) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0, 0, static_cast<std::uint8_t>(a)});
  }
  // One 1024-byte row per colour value c, with its 256 pixels covering every alpha a.
  const auto shape = decode_pointer_shape(bytes, info(facade::kPointerShapeColor, 256, 256, 1024));
  ASSERT_TRUE(shape.has_value());
  for (int c = 0; c < 256; ++c) {
    for (int a = 0; a < 256; ++a) {
      // Expects integer truncation of c × a / 255 for all 65536 pairs, with no rounding up.
      ASSERT_EQ(shape->pixels[(c * 256 + a) * 4], c * a / 255) << c << " " << a;
    }
  }
}

TEST(DecodePointerShape, RefusesShortColourBuffersAndOtherTypes) {
  // Two rows at pitch 8 need 16 bytes.
  std::vector<std::uint8_t> bytes(2 * 8 - 1, 0xFF);  // one byte short of the last row
  EXPECT_FALSE(decode_pointer_shape(bytes, info(facade::kPointerShapeColor, 2, 2, 8)));
  // A masked-colour shape is refused even when the buffer is long enough.
  EXPECT_FALSE(decode_pointer_shape(std::vector<std::uint8_t>(64, 0xFF),
                                    info(facade::kPointerShapeMaskedColor, 4, 4, 16)));
  EXPECT_FALSE(decode_pointer_shape({}, info(7, 0, 0, 0)));
}

}  // namespace
}  // namespace vexa_os::windows::gpu
