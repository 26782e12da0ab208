/*
 * Serves the embedded page files by decompressing their brotli streams on request, and draws the
 * default window icon in code. lookup finds a table entry by exact path and decodes it into a
 * buffer of the recorded size, giving none on any failure. The icon samples each pixel on a grid
 * against layer_at, averages the colours of the covered samples and turns the covered fraction
 * into alpha.
 */
#include "app/assets.h"

#include <algorithm>
#include <cmath>

#include <brotli/decode.h>

namespace vexaro::assets {
namespace {

constexpr int kSide = 32;
// 4 per axis gives 16 samples per pixel.
constexpr int kSamples = 4;  // per axis, for smooth edges

struct Colour {
  double r, g, b;
};
constexpr Colour kCard{0x14, 0x14, 0x1B};
constexpr Colour kCyan{0x4E, 0xCD, 0xC4};
constexpr Colour kAmber{0xFF, 0xB4, 0x54};

// Which layer covers a point of the icon (pixel units, centre 16,16): the rounded card, the
// ring of the glasses' view, the dot in its middle.
std::optional<Colour> layer_at(double x, double y) {
  const double dx = x - kSide / 2.0;
  const double dy = y - kSide / 2.0;
  const double radius = std::hypot(dx, dy);
  // Order decides overlaps: the dot wins, then the ring. Every point of the card outside them, the
  // gap between radius 3.5 and 8 included, falls through to the card.
  if (radius <= 3.5) return kAmber;
  if (radius >= 8.0 && radius <= 11.0) return kCyan;
  // Card: a square of side 30 with corners rounded by 7.
  const double qx = std::max(std::abs(dx) - 8.0, 0.0);
  const double qy = std::max(std::abs(dy) - 8.0, 0.0);
  if (std::hypot(qx, qy) <= 7.0) return kCard;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> lookup(std::string_view path) {
  const auto table = files();
  const auto found = std::ranges::find(table, path, &EmbeddedFile::path);
  if (found == table.end()) return std::nullopt;
  // size starts as the buffer's capacity and the decoder writes the produced length back into it.
  // A stream that needs more room fails, and one that decodes shorter than recorded fails the size
  // check; both give none.
  std::string out(found->size, '\0');
  size_t size = out.size();
  const auto result = BrotliDecoderDecompress(found->stored_size, found->stored, &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != found->size) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> default_window_icon() {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(kSide * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      double r = 0, g = 0, b = 0, covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Sample offsets within the pixel are 0.125, 0.375, 0.625 and 0.875.
          const auto colour = layer_at(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples);
          if (!colour) continue;
          r += colour->r;
          g += colour->g;
          b += colour->b;
          covered += 1;
        }
      }
      // Colour is averaged over covered samples only, so edge pixels keep their full colour and
      // fade through alpha alone. A pixel with no coverage gets 0.
      const auto channel = [&](double sum) {
        return static_cast<std::uint8_t>(covered > 0 ? std::lround(sum / covered) : 0);
      };
      pixels.push_back(channel(r));
      pixels.push_back(channel(g));
      pixels.push_back(channel(b));
      // Alpha is the covered fraction of 16 samples. With 8 covered, 255 × 8 / 16 = 127.5, which
      // lround makes 128.
      pixels.push_back(static_cast<std::uint8_t>(std::lround(255.0 * covered / (kSamples * kSamples))));
    }
  }
  return pixels;
}

}  // namespace vexaro::assets
