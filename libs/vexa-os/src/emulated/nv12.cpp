#include "emulated/nv12.h"

#include <cstring>

namespace vexa_os::emulated {
namespace {

// Fixed-point weights: 16 fractional bits, studio-range scale folded in.
struct Weights {
  std::int32_t yr, yg, yb;
  std::int32_t ur, ug, ub;
  std::int32_t vr, vg, vb;
};

constexpr std::int32_t fixed(double v) {
  return static_cast<std::int32_t>(v * 65536.0 + (v < 0 ? -0.5 : 0.5));
}

constexpr Weights weights(double kr, double kb) {
  const double kg = 1.0 - kr - kb;
  const double ys = 219.0 / 255.0;
  const double cs = 224.0 / 255.0;
  return {fixed(kr * ys),
          fixed(kg * ys),
          fixed(kb * ys),
          fixed(-kr / (2 * (1 - kb)) * cs),
          fixed(-kg / (2 * (1 - kb)) * cs),
          fixed(0.5 * cs),
          fixed(0.5 * cs),
          fixed(-kg / (2 * (1 - kr)) * cs),
          fixed(-kb / (2 * (1 - kr)) * cs)};
}

constexpr Weights kBt601 = weights(0.299, 0.114);
constexpr Weights kBt709 = weights(0.2126, 0.0722);

constexpr std::int32_t kLumaBias = (16 << 16) + (1 << 15);
constexpr std::int32_t kChromaBias = (128 << 18) + (1 << 17);  // sums of four pixels

inline std::uint32_t load(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_pair(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::int32_t b_of(std::uint32_t p) { return static_cast<std::int32_t>(p & 0xff); }
inline std::int32_t g_of(std::uint32_t p) { return static_cast<std::int32_t>((p >> 8) & 0xff); }
inline std::int32_t r_of(std::uint32_t p) { return static_cast<std::int32_t>((p >> 16) & 0xff); }

// One luma row. Plain loads and shifts so that the compiler vectorises the loop.
[[gnu::always_inline]] inline void luma_row(const std::uint8_t* __restrict px, std::uint8_t* __restrict y,
                     std::uint32_t width, const Weights w) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t p = load(px + std::size_t{x} * 4);
    y[x] = static_cast<std::uint8_t>(
        (w.yr * r_of(p) + w.yg * g_of(p) + w.yb * b_of(p) + kLumaBias) >> 16);
  }
}

// One chroma row from two source rows; `pairs` whole 2 × 1 pixel pairs per row.
[[gnu::always_inline]] inline void chroma_row(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
                       std::uint8_t* __restrict uv, std::uint32_t pairs, const Weights w) {
  for (std::uint32_t x = 0; x < pairs; ++x) {
    const std::uint64_t a = load_pair(top + std::size_t{x} * 8);
    const std::uint64_t b = load_pair(bottom + std::size_t{x} * 8);
    const auto lo_a = static_cast<std::uint32_t>(a), hi_a = static_cast<std::uint32_t>(a >> 32);
    const auto lo_b = static_cast<std::uint32_t>(b), hi_b = static_cast<std::uint32_t>(b >> 32);
    const std::int32_t r = r_of(lo_a) + r_of(hi_a) + r_of(lo_b) + r_of(hi_b);
    const std::int32_t g = g_of(lo_a) + g_of(hi_a) + g_of(lo_b) + g_of(hi_b);
    const std::int32_t bl = b_of(lo_a) + b_of(hi_a) + b_of(lo_b) + b_of(hi_b);
    const auto u = static_cast<std::int32_t>((w.ur * r + w.ug * g + w.ub * bl + kChromaBias) >> 18);
    const auto v = static_cast<std::int32_t>((w.vr * r + w.vg * g + w.vb * bl + kChromaBias) >> 18);
    uv[2 * std::size_t{x}] = static_cast<std::uint8_t>(u);
    uv[2 * std::size_t{x} + 1] = static_cast<std::uint8_t>(v);
  }
}

// The same for a last odd column: its pixel stands for both of the pair.
[[gnu::always_inline]] inline void chroma_tail(std::uint32_t top, std::uint32_t bottom, std::uint8_t* uv,
                        const Weights& w) {
  const std::int32_t r = 2 * (r_of(top) + r_of(bottom));
  const std::int32_t g = 2 * (g_of(top) + g_of(bottom));
  const std::int32_t b = 2 * (b_of(top) + b_of(bottom));
  uv[0] = static_cast<std::uint8_t>((w.ur * r + w.ug * g + w.ub * b + kChromaBias) >> 18);
  uv[1] = static_cast<std::uint8_t>((w.vr * r + w.vg * g + w.vb * b + kChromaBias) >> 18);
}

// The body of both variants below; inlined into each so that each gets its own vector code.
[[gnu::always_inline]] inline void convert_rows(
    const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width, std::uint32_t height,
    const Weights& w, std::uint8_t* luma, std::uint8_t* chroma, std::uint32_t nv12_pitch) {
  const std::uint32_t pairs = width / 2;
  for (std::uint32_t y = 0; y < height; y += 2) {
    const std::uint8_t* top = bgra + std::size_t{y} * bgra_pitch;
    const std::uint8_t* bottom = y + 1 < height ? top + bgra_pitch : top;
    luma_row(top, luma + std::size_t{y} * nv12_pitch, width, w);
    if (y + 1 < height) luma_row(bottom, luma + std::size_t{y + 1} * nv12_pitch, width, w);
    std::uint8_t* uv = chroma + std::size_t{y / 2} * nv12_pitch;
    chroma_row(top, bottom, uv, pairs, w);
    if (width % 2 != 0) {
      const std::size_t last = std::size_t{width - 1} * 4;
      chroma_tail(load(top + last), load(bottom + last), uv + std::size_t{pairs} * 2, w);
    }
  }
}

// Chosen at run time rather than through an ifunc, which the sanitizers' runtimes cannot start.
[[gnu::target("avx2")]] void convert_rows_avx2(const std::uint8_t* bgra, std::uint32_t bgra_pitch,
                                               std::uint32_t width, std::uint32_t height,
                                               const Weights& w, std::uint8_t* luma,
                                               std::uint8_t* chroma, std::uint32_t nv12_pitch) {
  convert_rows(bgra, bgra_pitch, width, height, w, luma, chroma, nv12_pitch);
}

void convert_rows_plain(const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width,
                        std::uint32_t height, const Weights& w, std::uint8_t* luma,
                        std::uint8_t* chroma, std::uint32_t nv12_pitch) {
  convert_rows(bgra, bgra_pitch, width, height, w, luma, chroma, nv12_pitch);
}

}  // namespace

void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width,
                  std::uint32_t height, YuvMatrix matrix, std::uint8_t* luma,
                  std::uint8_t* chroma, std::uint32_t nv12_pitch) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const Weights& w = matrix == YuvMatrix::Bt709 ? kBt709 : kBt601;
  if (avx2) {
    convert_rows_avx2(bgra, bgra_pitch, width, height, w, luma, chroma, nv12_pitch);
  } else {
    convert_rows_plain(bgra, bgra_pitch, width, height, w, luma, chroma, nv12_pitch);
  }
}

}  // namespace vexa_os::emulated
