#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "emulated/cpu_gpu.h"

namespace vexa_os::emulated {
namespace {

std::shared_ptr<CpuTexture> bgra(std::uint32_t w, std::uint32_t h) {
  return std::make_shared<CpuTexture>(facade::TextureDesc{.width = w, .height = h});
}

// Writes `value` over a box, as a GPU draw would, and says so.
void write(CpuTexture& t, facade::Box box, std::uint8_t value) {
  for (std::uint32_t y = box.top; y < box.bottom; ++y) std::memset(t.pixel(box.left, y), value, (box.right - box.left) * 4);
  t.changed(box);
}

// The visible pixels, row after row (the padding past each row left out).
std::vector<std::uint8_t> pixels(const CpuTexture& t) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < t.desc().height; ++y) {
    out.insert(out.end(), t.pixel(0, y), t.pixel(0, y) + t.desc().width * 4);
  }
  return out;
}

struct Step {
  enum Kind { WriteSource, WriteCopy, WriteOther, CopyFromSource, CopyFromOther } kind;
  facade::Box box{};
  std::uint8_t value = 0;
};

struct CopyCase {
  const char* name;
  std::vector<Step> steps;
};

class CopyFromTest : public ::testing::TestWithParam<CopyCase> {};

// However the two textures were written between copies, a copy makes the copy equal its source.
TEST_P(CopyFromTest, LeavesTheCopyEqualToItsSource) {
  auto source = bgra(64, 48);
  auto other = bgra(64, 48);
  auto copy = bgra(64, 48);
  write(*source, {0, 0, 64, 48}, 0x11);
  write(*other, {0, 0, 64, 48}, 0x22);
  copy->copy_from(*source);
  ASSERT_EQ(pixels(*copy), pixels(*source));
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& s = GetParam().steps[i];
    switch (s.kind) {
      case Step::WriteSource: write(*source, s.box, s.value); break;
      case Step::WriteCopy: write(*copy, s.box, s.value); break;
      case Step::WriteOther: write(*other, s.box, s.value); break;
      case Step::CopyFromSource:
        copy->copy_from(*source);
        EXPECT_EQ(pixels(*copy), pixels(*source)) << i;
        break;
      case Step::CopyFromOther:
        copy->copy_from(*other);
        EXPECT_EQ(pixels(*copy), pixels(*other)) << i;
        break;
    }
  }
}

std::vector<Step> many_small_writes(std::size_t n) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint32_t>(i % 60);
    steps.push_back({Step::WriteSource, {x, x % 40, x + 4, x % 40 + 8}, static_cast<std::uint8_t>(i)});
  }
  steps.push_back({Step::CopyFromSource});
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, CopyFromTest,
    ::testing::Values(
        CopyCase{"SourceChangedInPlaces",
                 {{Step::WriteSource, {3, 4, 10, 9}, 0x33}, {Step::WriteSource, {60, 0, 64, 48}, 0x44},
                  {Step::CopyFromSource}}},
        CopyCase{"CopyDrawnOnThenCopiedAgain",
                 {{Step::WriteCopy, {20, 20, 30, 30}, 0x55}, {Step::CopyFromSource}}},
        CopyCase{"BothChangedOverSeveralCopies",
                 {{Step::WriteSource, {0, 0, 8, 8}, 1}, {Step::CopyFromSource}, {Step::WriteCopy, {4, 4, 12, 12}, 2},
                  {Step::WriteSource, {40, 40, 48, 48}, 3}, {Step::CopyFromSource}, {Step::CopyFromSource}}},
        CopyCase{"AnotherSourceBetween",
                 {{Step::WriteSource, {0, 0, 8, 8}, 1}, {Step::CopyFromOther}, {Step::WriteOther, {5, 5, 6, 6}, 7},
                  {Step::WriteSource, {10, 10, 20, 20}, 9}, {Step::CopyFromSource}, {Step::CopyFromOther}}},
        CopyCase{"MoreChangesThanKept", many_small_writes(200)},
        CopyCase{"CopiedFromItsOwnCopy",
                 {{Step::WriteCopy, {1, 1, 2, 2}, 5}, {Step::CopyFromSource}, {Step::WriteSource, {2, 2, 3, 3}, 6},
                  {Step::CopyFromSource}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vexa_os::emulated
