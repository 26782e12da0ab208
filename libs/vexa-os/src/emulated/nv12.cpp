#include "emulated/nv12.h"

#include <immintrin.h>

#include <cstring>

namespace vexa_os::emulated {
namespace {

// Fixed-point weights with 15 fractional bits, studio-range scale folded in: every weight and the
// sums of four pixels fit the signed 16-bit lanes of a multiply-add.
constexpr int kBits = 15;

struct Weights {
  std::int16_t yr, yg, yb;
  std::int16_t ur, ug, ub;
  std::int16_t vr, vg, vb;
};

constexpr std::int16_t fixed(double v) {
  return static_cast<std::int16_t>(v * (1 << kBits) + (v < 0 ? -0.5 : 0.5));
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

constexpr std::int32_t kLumaBias = (16 << kBits) + (1 << (kBits - 1));
// Chroma weighs sums of four pixels.
constexpr int kChromaShift = kBits + 2;
constexpr std::int32_t kChromaBias = (128 << kChromaShift) + (1 << (kChromaShift - 1));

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

inline std::uint8_t luma_of(std::int32_t r, std::int32_t g, std::int32_t b, const Weights& w) {
  return static_cast<std::uint8_t>((w.yr * r + w.yg * g + w.yb * b + kLumaBias) >> kBits);
}
// From the sums of four pixels.
inline void chroma_of(std::int32_t r, std::int32_t g, std::int32_t b, const Weights& w,
                      std::uint8_t* uv) {
  uv[0] = static_cast<std::uint8_t>((w.ur * r + w.ug * g + w.ub * b + kChromaBias) >> kChromaShift);
  uv[1] = static_cast<std::uint8_t>((w.vr * r + w.vg * g + w.vb * b + kChromaBias) >> kChromaShift);
}

// Luma of pixels `from` … `width` − 1 of a row. Plain loads and shifts so that the compiler
// vectorises the loop.
[[gnu::always_inline]] inline void luma_row(const std::uint8_t* __restrict px,
                                            std::uint8_t* __restrict y, std::uint32_t from,
                                            std::uint32_t width, const Weights w) {
  for (std::uint32_t x = from; x < width; ++x) {
    const std::uint32_t p = load(px + std::size_t{x} * 4);
    y[x] = luma_of(r_of(p), g_of(p), b_of(p), w);
  }
}

// Chroma of pairs `from` … `pairs` − 1 from two source rows, each pair 2 × 1 pixels per row.
[[gnu::always_inline]] inline void chroma_row(const std::uint8_t* __restrict top,
                                              const std::uint8_t* __restrict bottom,
                                              std::uint8_t* __restrict uv, std::uint32_t from,
                                              std::uint32_t pairs, const Weights w) {
  for (std::uint32_t x = from; x < pairs; ++x) {
    const std::uint64_t a = load_pair(top + std::size_t{x} * 8);
    const std::uint64_t b = load_pair(bottom + std::size_t{x} * 8);
    const auto lo_a = static_cast<std::uint32_t>(a), hi_a = static_cast<std::uint32_t>(a >> 32);
    const auto lo_b = static_cast<std::uint32_t>(b), hi_b = static_cast<std::uint32_t>(b >> 32);
    chroma_of(r_of(lo_a) + r_of(hi_a) + r_of(lo_b) + r_of(hi_b),
              g_of(lo_a) + g_of(hi_a) + g_of(lo_b) + g_of(hi_b),
              b_of(lo_a) + b_of(hi_a) + b_of(lo_b) + b_of(hi_b), w, uv + 2 * std::size_t{x});
  }
}

// The same for a last odd column: its pixel stands for both of the pair.
inline void chroma_tail(std::uint32_t top, std::uint32_t bottom, std::uint8_t* uv,
                        const Weights& w) {
  chroma_of(2 * (r_of(top) + r_of(bottom)), 2 * (g_of(top) + g_of(bottom)),
            2 * (b_of(top) + b_of(bottom)), w, uv);
}

// The pixels of a row a vector body converts at a time.
constexpr std::uint32_t kVectorPixels = 32;

// A vector body converts the leading pixels of a pair of rows (the bottom row's luma only when
// `two`) and answers how many it did: an even number, the rest is left to the plain loops.
using Body = std::uint32_t (*)(const std::uint8_t* top, const std::uint8_t* bottom, bool two,
                               std::uint32_t width, const Weights& w, std::uint8_t* luma_top,
                               std::uint8_t* luma_bottom, std::uint8_t* uv);

[[gnu::always_inline]] inline void convert_rows(
    const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width, std::uint32_t height,
    const Weights& w, std::uint8_t* luma, std::uint8_t* chroma, std::uint32_t nv12_pitch,
    Body body) {
  const std::uint32_t pairs = width / 2;
  for (std::uint32_t y = 0; y < height; y += 2) {
    const bool two = y + 1 < height;
    const std::uint8_t* top = bgra + std::size_t{y} * bgra_pitch;
    const std::uint8_t* bottom = two ? top + bgra_pitch : top;
    std::uint8_t* luma_top = luma + std::size_t{y} * nv12_pitch;
    std::uint8_t* luma_bottom = luma_top + nv12_pitch;
    std::uint8_t* uv = chroma + std::size_t{y / 2} * nv12_pitch;
    std::uint32_t done = body ? body(top, bottom, two, width, w, luma_top, luma_bottom, uv) : 0;
    // The rest of the even pixels as one more vector pass over the last ones, overlapping what
    // is done: the same pixels give the same bytes, and a narrow changed box (a moving window's
    // edge) would otherwise leave most of its width to the plain loops.
    if (const std::uint32_t even = width & ~1u; body && done < even && even >= kVectorPixels) {
      const std::uint32_t at = even - kVectorPixels;
      done = at + body(top + std::size_t{at} * 4, bottom + std::size_t{at} * 4, two,
                       kVectorPixels, w, luma_top + at, luma_bottom + at, uv + at);
    }
    luma_row(top, luma_top, done, width, w);
    if (two) luma_row(bottom, luma_bottom, done, width, w);
    chroma_row(top, bottom, uv, done / 2, pairs, w);
    if (width % 2 != 0) {
      const std::size_t last = std::size_t{width - 1} * 4;
      chroma_tail(load(top + last), load(bottom + last), uv + std::size_t{pairs} * 2, w);
    }
  }
}

// 8 BGRA pixels as two vectors of 16-bit lanes: B, R and G, A.
struct Split {
  __m256i br, ga;
};

[[gnu::target("avx2")]] inline Split split(const std::uint8_t* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return {_mm256_and_si256(v, _mm256_set1_epi16(0xff)), _mm256_srli_epi16(v, 8)};
}

// Multiply-add weights for Split lanes; `odd` weighs the second pixel of each 64-bit group.
[[gnu::target("avx2")]] inline __m256i lanes(std::int16_t first_b_or_g, std::int16_t first_r,
                                             std::int16_t odd_b_or_g, std::int16_t odd_r) {
  return _mm256_setr_epi16(first_b_or_g, first_r, odd_b_or_g, odd_r, first_b_or_g, first_r,
                           odd_b_or_g, odd_r, first_b_or_g, first_r, odd_b_or_g, odd_r,
                           first_b_or_g, first_r, odd_b_or_g, odd_r);
}

// 32-bit lanes to bytes: four vectors of 8 in, 32 bytes out in order. The packs work within
// 128-bit halves and leave 4-byte groups as 0 2 4 6 | 1 3 5 7.
[[gnu::target("avx2")]] inline void store32(std::uint8_t* out, __m256i a, __m256i b, __m256i c,
                                            __m256i d) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(bytes, order));
}

// The luma of 8 pixels as 32-bit lanes.
[[gnu::target("avx2")]] inline __m256i luma8(const Split& s, __m256i br, __m256i ga,
                                             __m256i bias) {
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(s.br, br), _mm256_madd_epi16(s.ga, ga));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, bias), kBits);
}

// 32 pixels of both rows at a time: each pixel is loaded once for its luma and its chroma.
[[gnu::target("avx2")]] std::uint32_t rows_avx2(const std::uint8_t* top,
                                                const std::uint8_t* bottom, bool two,
                                                std::uint32_t width, const Weights& w,
                                                std::uint8_t* luma_top, std::uint8_t* luma_bottom,
                                                std::uint8_t* uv) {
  const __m256i y_br = lanes(w.yb, w.yr, w.yb, w.yr);
  const __m256i y_ga = lanes(w.yg, 0, w.yg, 0);
  const __m256i c_br = lanes(w.ub, w.ur, w.vb, w.vr);
  const __m256i c_ga = lanes(w.ug, 0, w.vg, 0);
  const __m256i y_bias = _mm256_set1_epi32(kLumaBias);
  const __m256i c_bias = _mm256_set1_epi32(kChromaBias);
  std::uint32_t x = 0;
  for (; x + kVectorPixels <= width; x += kVectorPixels) {
    const std::size_t at = std::size_t{x} * 4;
    __m256i yt[4], yb[4], c[4];
    for (int i = 0; i < 4; ++i) {
      const Split t = split(top + at + 32 * i);
      const Split b = split(bottom + at + 32 * i);
      yt[i] = luma8(t, y_br, y_ga, y_bias);
      yb[i] = luma8(b, y_br, y_ga, y_bias);
      // Both rows, then each pixel pair summed into its first pixel's 32 bits and copied to the
      // second's, which the weights read as v.
      __m256i br = _mm256_add_epi16(t.br, b.br);
      __m256i ga = _mm256_add_epi16(t.ga, b.ga);
      br = _mm256_shuffle_epi32(_mm256_add_epi16(br, _mm256_srli_epi64(br, 32)), 0b10'10'00'00);
      ga = _mm256_shuffle_epi32(_mm256_add_epi16(ga, _mm256_srli_epi64(ga, 32)), 0b10'10'00'00);
      const __m256i uv4 =
          _mm256_add_epi32(_mm256_madd_epi16(br, c_br), _mm256_madd_epi16(ga, c_ga));
      c[i] = _mm256_srai_epi32(_mm256_add_epi32(uv4, c_bias), kChromaShift);
    }
    store32(luma_top + x, yt[0], yt[1], yt[2], yt[3]);
    if (two) store32(luma_bottom + x, yb[0], yb[1], yb[2], yb[3]);
    store32(uv + x, c[0], c[1], c[2], c[3]);
  }
  return x;
}

// Chosen at run time rather than through an ifunc, which the sanitizers' runtimes cannot start.
[[gnu::target("avx2")]] void convert_rows_avx2(const std::uint8_t* bgra, std::uint32_t bgra_pitch,
                                               std::uint32_t width, std::uint32_t height,
                                               const Weights& w, std::uint8_t* luma,
                                               std::uint8_t* chroma, std::uint32_t nv12_pitch) {
  convert_rows(bgra, bgra_pitch, width, height, w, luma, chroma, nv12_pitch, rows_avx2);
}

void convert_rows_plain(const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width,
                        std::uint32_t height, const Weights& w, std::uint8_t* luma,
                        std::uint8_t* chroma, std::uint32_t nv12_pitch) {
  convert_rows(bgra, bgra_pitch, width, height, w, luma, chroma, nv12_pitch, nullptr);
}

}  // namespace

bool nv12_vector_path_available() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width,
                  std::uint32_t height, YuvMatrix matrix, std::uint8_t* luma,
                  std::uint8_t* chroma, std::uint32_t nv12_pitch, Nv12Path path) {
  const Weights& w = matrix == YuvMatrix::Bt709 ? kBt709 : kBt601;
  if (path == Nv12Path::Best && nv12_vector_path_available()) {
    convert_rows_avx2(bgra, bgra_pitch, width, height, w, luma, chroma, nv12_pitch);
  } else {
    convert_rows_plain(bgra, bgra_pitch, width, height, w, luma, chroma, nv12_pitch);
  }
}

}  // namespace vexa_os::emulated
