#include "emulated/nv12.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vexa_os::emulated {
namespace {

struct Matrix {
  YuvMatrix matrix;
  double kr, kb;
};

// The exact studio-range values, in doubles.
std::array<double, 3> exact(const Matrix& m, double r, double g, double b) {
  const double kg = 1 - m.kr - m.kb;
  const double y = m.kr * r + kg * g + m.kb * b;
  return {16 + 219 * y / 255, 128 + 224 * (b - y) / (2 * (1 - m.kb)) / 255,
          128 + 224 * (r - y) / (2 * (1 - m.kr)) / 255};
}

struct Size {
  std::uint32_t width, height;
};

class Nv12 : public testing::TestWithParam<std::tuple<Matrix, Size, Nv12Path>> {};

// Random pixels, so that every lane of the vector loops and the odd edges meet values that a flat
// colour would not show; each sample within one step of the exact value. The widths put the
// vector body (32 pixels of two rows at a time) alone, with a pass over the last pixels that
// overlaps it, with a scalar tail, and not at all.
TEST_P(Nv12, EverySampleIsWithinOneOfTheExactValue) {
  const auto [m, size, path] = GetParam();
  if (path == Nv12Path::Best && !nv12_vector_path_available()) GTEST_SKIP() << "no vector path";
  const std::uint32_t bgra_pitch = size.width * 4 + 12;
  const std::uint32_t pitch = size.width + 5;
  std::mt19937 random(size.width * 31 + size.height);
  std::vector<std::uint8_t> bgra(std::size_t{bgra_pitch} * size.height);
  for (auto& byte : bgra) byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> luma(std::size_t{pitch} * size.height, 0xEE);
  std::vector<std::uint8_t> chroma(std::size_t{pitch} * ((size.height + 1) / 2), 0xEE);

  bgra_to_nv12(bgra.data(), bgra_pitch, size.width, size.height, m.matrix, luma.data(),
               chroma.data(), pitch, path);

  auto px = [&](std::uint32_t x, std::uint32_t y) {
    x = std::min(x, size.width - 1);
    y = std::min(y, size.height - 1);
    const std::uint8_t* p = bgra.data() + std::size_t{y} * bgra_pitch + std::size_t{x} * 4;
    return std::array<double, 3>{double(p[2]), double(p[1]), double(p[0])};
  };
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const auto [r, g, b] = px(x, y);
      ASSERT_NEAR(luma[std::size_t{y} * pitch + x], exact(m, r, g, b)[0], 1.0) << x << "," << y;
    }
    ASSERT_EQ(luma[std::size_t{y} * pitch + size.width], 0xEE) << "wrote past the row";
  }
  for (std::uint32_t y = 0; y < (size.height + 1) / 2; ++y) {
    for (std::uint32_t x = 0; x < (size.width + 1) / 2; ++x) {
      double sum[3] = {};
      for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
        const auto c = px(2 * x + dx, 2 * y + dy);
        for (int i = 0; i < 3; ++i) sum[i] += c[i] / 4;
      }
      const auto want = exact(m, sum[0], sum[1], sum[2]);
      const std::uint8_t* uv = chroma.data() + std::size_t{y} * pitch + std::size_t{x} * 2;
      ASSERT_NEAR(uv[0], want[1], 1.0) << x << "," << y;
      ASSERT_NEAR(uv[1], want[2], 1.0) << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Nv12,
    testing::Combine(testing::Values(Matrix{YuvMatrix::Bt709, 0.2126, 0.0722},
                                     Matrix{YuvMatrix::Bt601, 0.299, 0.114}),
                     testing::Values(Size{64, 4}, Size{67, 5}, Size{1, 1}, Size{15, 3},
                                     Size{31, 2}, Size{47, 6}, Size{48, 4}, Size{1920, 8}),
                     testing::Values(Nv12Path::Best, Nv12Path::Plain)),
    [](const auto& row) {
      const Size size = std::get<1>(row.param);
      return fmt::format("{}_{}x{}_{}", std::get<0>(row.param).matrix == YuvMatrix::Bt709 ? "Bt709" : "Bt601",
                         size.width, size.height, std::get<2>(row.param) == Nv12Path::Best ? "Best" : "Plain");
    });

}  // namespace
}  // namespace vexa_os::emulated
