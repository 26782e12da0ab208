#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "vexa/base/fatal.h"
#include "vexa_remote/refine.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The sharp tiles' PNG writer. Its bytes are those the tiles have always had: each row takes the
// filter whose bytes score least, where a byte v scores 128 - |v - 128| (so 0x80 scores 0, not
// 128); ties go to the lower filter type; zlib level 6, window 15, memory level 8, filtered
// strategy; IDAT chunks of at most 8192 bytes. Phones and kept tiles compare these bytes.
namespace vexa_remote::refine {
namespace {

constexpr std::size_t kPixel = 3;  // RGB, 8 bits per sample
constexpr std::size_t kIdatSize = 8192;
constexpr int kFilters = 5;        // none, sub, up, average, Paeth

int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

int score(std::uint8_t v) { return 128 - std::abs(int{v} - 128); }

// The rows below carry kPixel zero bytes in front, so that a (left) and c (upper left) are plain
// loads at i and x, b (up) at i + kPixel: cur[i + kPixel] is the byte being filtered.
struct Rows {
  const std::uint8_t* cur;   // padded current row
  const std::uint8_t* prev;  // padded previous row (zeros above the first)
};

// Filters bytes [from, to) with all five filters, adding each one's scores.
void filter_scalar(Rows r, std::size_t from, std::size_t to, std::array<std::uint8_t*, kFilters> out,
                   std::array<std::int64_t, kFilters>& sums) {
  for (std::size_t i = from; i < to; ++i) {
    const std::uint8_t x = r.cur[i + kPixel];
    const std::uint8_t a = r.cur[i];
    const std::uint8_t b = r.prev[i + kPixel];
    const std::uint8_t c = r.prev[i];
    const std::array<std::uint8_t, kFilters> v{
        x, static_cast<std::uint8_t>(x - a), static_cast<std::uint8_t>(x - b),
        static_cast<std::uint8_t>(x - (a + b) / 2), static_cast<std::uint8_t>(x - paeth(a, b, c))};
    for (int f = 0; f < kFilters; ++f) {
      out[f][i] = v[f];
      sums[f] += score(v[f]);
    }
  }
}

#if defined(__SSE2__)
// 128 - |v - 128| for 16 bytes, as bytes.
inline __m128i score16(__m128i v) {
  const __m128i mid = _mm_set1_epi8(static_cast<char>(0x80));
  return _mm_sub_epi8(mid, _mm_sub_epi8(_mm_max_epu8(v, mid), _mm_min_epu8(v, mid)));
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// The Paeth predictor of eight pixels' bytes in 16-bit lanes.
inline __m128i paeth8(__m128i a, __m128i b, __m128i c) {
  const __m128i pa_signed = _mm_sub_epi16(b, c);
  const __m128i pb_signed = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(pa_signed);
  const __m128i pb = abs16(pb_signed);
  const __m128i pc = abs16(_mm_add_epi16(pa_signed, pb_signed));
  // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(not_b, c), _mm_andnot_si128(not_b, b));
  return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

// Bytes [0, whole) in blocks of 16, all five filters and their scores in one pass.
std::size_t filter_sse2(Rows r, std::size_t n, std::array<std::uint8_t*, kFilters> out,
                        std::array<std::int64_t, kFilters>& sums) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[kFilters] = {zero, zero, zero, zero, zero};
  const std::size_t whole = n / 16 * 16;
  for (std::size_t i = 0; i < whole; i += 16) {
    const auto load = [](const std::uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m128i x = load(r.cur + i + kPixel);
    const __m128i a = load(r.cur + i);
    const __m128i b = load(r.prev + i + kPixel);
    const __m128i c = load(r.prev + i);
    // floor((a + b) / 2) without leaving 8 bits.
    const __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b),
                                     _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    const __m128i pred_lo = paeth8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                   _mm_unpacklo_epi8(c, zero));
    const __m128i pred_hi = paeth8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                   _mm_unpackhi_epi8(c, zero));
    const __m128i v[kFilters] = {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b),
                                          _mm_sub_epi8(x, avg),
                                          _mm_sub_epi8(x, _mm_packus_epi16(pred_lo, pred_hi))};
    for (int f = 0; f < kFilters; ++f) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[f] + i), v[f]);
      acc[f] = _mm_add_epi64(acc[f], _mm_sad_epu8(score16(v[f]), zero));
    }
  }
  for (int f = 0; f < kFilters; ++f) {
    sums[f] += _mm_cvtsi128_si64(acc[f]) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(acc[f], acc[f]));
  }
  return whole;
}
#endif

// Each row with its filter type in front, the filter chosen by the least score.
std::vector<std::uint8_t> filter_rows(std::span<const std::uint8_t> rgb, std::size_t width,
                                      std::size_t height) {
  const std::size_t n = width * kPixel;
  std::vector<std::uint8_t> out((n + 1) * height);
  std::vector<std::uint8_t> padded(2 * (n + kPixel), 0);
  std::uint8_t* prev = padded.data();
  std::uint8_t* cur = padded.data() + n + kPixel;
  std::vector<std::uint8_t> candidates(kFilters * n);
  std::array<std::uint8_t*, kFilters> rows{};
  for (int f = 0; f < kFilters; ++f) rows[f] = candidates.data() + f * n;
  for (std::size_t y = 0; y < height; ++y) {
    std::memcpy(cur + kPixel, rgb.data() + y * n, n);
    std::array<std::int64_t, kFilters> sums{};
    std::size_t done = 0;
#if defined(__SSE2__)
    done = filter_sse2({cur, prev}, n, rows, sums);
#endif
    filter_scalar({cur, prev}, done, n, rows, sums);
    int best = 0;
    for (int f = 1; f < kFilters; ++f) {
      if (sums[f] < sums[best]) best = f;
    }
    std::uint8_t* row = out.data() + y * (n + 1);
    row[0] = static_cast<std::uint8_t>(best);
    std::memcpy(row + 1, rows[best], n);
    std::swap(prev, cur);
  }
  return out;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(v >> 24),
                                          static_cast<std::uint8_t>(v >> 16),
                                          static_cast<std::uint8_t>(v >> 8),
                                          static_cast<std::uint8_t>(v)};
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
               std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// One deflate state per thread, reset between images: making and freeing its quarter of a
// megabyte of tables for every tile cost more than compressing a text tile.
class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) vexa::fatal("PNG: sin memoria");
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::vector<std::uint8_t> compress(std::vector<std::uint8_t>& filtered) {
    if (deflateReset(&z_) != Z_OK) vexa::fatal("PNG: zlib no se reinició");
    std::vector<std::uint8_t> out(deflateBound(&z_, static_cast<uLong>(filtered.size())));
    z_.next_in = filtered.data();
    z_.avail_in = static_cast<uInt>(filtered.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) vexa::fatal("PNG: zlib no terminó");
    out.resize(z_.total_out);
    return out;
  }

 private:
  z_stream z_{};
};

std::vector<std::uint8_t> compress(std::vector<std::uint8_t>& filtered) {
  thread_local Deflater deflater;
  return deflater.compress(filtered);
}

}  // namespace

std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> rgb, std::uint16_t width,
                                     std::uint16_t height) {
  if (width == 0 || height == 0 || rgb.size() != std::size_t{width} * height * kPixel) {
    vexa::fatal(fmt::format("PNG: {} bytes for {}x{}", rgb.size(), width, height));
  }
  auto filtered = filter_rows(rgb, width, height);
  const auto data = compress(filtered);
  std::vector<std::uint8_t> out{137, 80, 78, 71, 13, 10, 26, 10};
  out.reserve(out.size() + 25 + data.size() + (data.size() / kIdatSize + 1) * 12 + 12);
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, adaptive filters, progressive
  put_chunk(out, "IHDR", ihdr);
  for (std::size_t at = 0; at < data.size(); at += kIdatSize) {
    put_chunk(out, "IDAT", std::span(data).subspan(at, std::min(kIdatSize, data.size() - at)));
  }
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace vexa_remote::refine
