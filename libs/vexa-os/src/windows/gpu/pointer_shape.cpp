/*
 * Decodes a desktop-duplication pointer shape into the premultiplied BGRA image the overlay
 * uploads. Monochrome shapes are built from their AND and XOR masks; colour shapes are
 * premultiplied by their own alpha. Any other type gives no shape.
 */
#include "windows/gpu/pointer_shape.h"

namespace vexa_os::windows::gpu {
namespace {

PointerShape empty_shape(const facade::PointerShapeInfo& info, std::uint32_t width,
                         std::uint32_t height) {
  return PointerShape{.pixels = {},
                      .width = width,
                      .height = height,
                      .hot_x = info.hot_spot.x,
                      .hot_y = info.hot_spot.y};
}

// The bits run most-significant first, so x = 0 is bit 7 of the row's first byte. A byte past the
// buffer reads as 0 and does not fault.
bool mask_bit(std::span<const std::uint8_t> bytes, std::uint64_t row, std::uint32_t pitch,
              std::uint32_t x) {
  const std::uint64_t at = row * pitch + x / 8;
  if (at >= bytes.size()) return false;
  return ((bytes[at] >> (7 - (x % 8))) & 1) != 0;
}

PointerShape decode_monochrome(std::span<const std::uint8_t> bytes,
                               const facade::PointerShapeInfo& info) {
  const std::uint32_t width = info.width;
  // The reported height covers both masks, the AND mask on top and the XOR mask below, so the
  // image has half that many rows.
  const std::uint32_t rows = info.height / 2;
  PointerShape shape = empty_shape(info, width, rows);
  // With a zero width or fewer than two mask rows, the shape keeps its size but has no pixels, and
  // draw_pointer never uploads it when either side is 0.
  if (width == 0 || info.height < 2) return shape;
  shape.pixels.resize(std::uint64_t{width} * rows * 4);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool and_bit = mask_bit(bytes, y, info.pitch, x);
      const bool xor_bit = mask_bit(bytes, std::uint64_t{y} + rows, info.pitch, x);
      std::uint8_t* px = &shape.pixels[(std::uint64_t{y} * width + x) * 4];
      // AND 1 with XOR 0 keeps the screen, so the pixel is transparent. AND 0 with XOR 1 is white,
      // AND 0 with XOR 0 is black, and AND 1 with XOR 1 (invert) is opaque black.
      if (and_bit && !xor_bit) {
        px[0] = px[1] = px[2] = px[3] = 0;
      } else {
        const std::uint8_t level = (!and_bit && xor_bit) ? 255 : 0;
        px[0] = px[1] = px[2] = level;
        px[3] = 255;
      }
    }
  }
  return shape;
}

std::optional<PointerShape> decode_color(std::span<const std::uint8_t> bytes,
                                         const facade::PointerShapeInfo& info) {
  PointerShape shape = empty_shape(info, info.width, info.height);
  if (info.width == 0 || info.height == 0) return shape;
  shape.pixels.resize(std::uint64_t{info.width} * info.height * 4);
  for (std::uint32_t y = 0; y < info.height; ++y) {
    for (std::uint32_t x = 0; x < info.width; ++x) {
      const std::uint64_t at = std::uint64_t{y} * info.pitch + std::uint64_t{x} * 4;
      // One out-of-range pixel rejects the whole shape rather than giving a partly filled image.
      if (at + 4 > bytes.size()) return std::nullopt;
      const std::uint32_t alpha = bytes[at + 3];
      std::uint8_t* px = &shape.pixels[(std::uint64_t{y} * info.width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // floor(c * a / 255), exact for every byte pair.
        px[c] = static_cast<std::uint8_t>((std::uint64_t{bytes[at + c]} * alpha * 32897) >> 23);
      }
      px[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return shape;
}

}  // namespace

std::optional<PointerShape> decode_pointer_shape(std::span<const std::uint8_t> bytes,
                                                 const facade::PointerShapeInfo& info) {
  switch (info.type) {
    case facade::kPointerShapeMonochrome: return decode_monochrome(bytes, info);
    case facade::kPointerShapeColor: return decode_color(bytes, info);
    default: return std::nullopt;
  }
}

}  // namespace vexa_os::windows::gpu
