/*
 * Checks that a CPU texture's change tracking never makes an incremental result differ from a full
 * one. disjoint_boxes must cover exactly the union of its input boxes. copy_from must leave the
 * copy equal to its source, and convert_from must leave an NV12 output equal to a fresh whole
 * conversion, whatever writes came between the calls. Every helper that writes pixels also reports
 * the box through changed(), as a real draw would.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <memory>
#include <string_view>
#include <vector>

#include "emulated/cpu_gpu.h"

namespace vexa_os::emulated {
namespace {

std::shared_ptr<CpuTexture> bgra(std::uint32_t w, std::uint32_t h) {
  return std::make_shared<CpuTexture>(facade::TextureDesc{.width = w, .height = h});
}

// Writes `value` over a box, as a GPU draw would, and says so.
void write(CpuTexture& t, facade::Box box, std::uint8_t value) {
  // Four bytes per pixel across the box width, row by row, because pitch may exceed width × 4.
  for (std::uint32_t y = box.top; y < box.bottom; ++y) std::memset(t.pixel(box.left, y), value, (box.right - box.left) * 4);
  t.changed(box);
}

// The visible pixels, row after row (the padding past each row left out).
std::vector<std::uint8_t> pixels(const CpuTexture& t) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < t.desc().height; ++y) {
    // Only width × 4 bytes of each row are taken, so differences in padding can never fail a
    // comparison.
    out.insert(out.end(), t.pixel(0, y), t.pixel(0, y) + t.desc().width * 4);
  }
  return out;
}

// How many of `boxes` cover each pixel of a 64 × 48 picture.
std::vector<int> coverage(const std::vector<facade::Box>& boxes) {
  // Indexed y * 64 + x, so callers must keep boxes inside 64 × 48.
  std::vector<int> out(64 * 48);
  for (const auto& b : boxes) {
    for (std::uint32_t y = b.top; y < b.bottom; ++y)
      for (std::uint32_t x = b.left; x < b.right; ++x) ++out[y * 64 + x];
  }
  return out;
}

// Each covered pixel must be covered exactly once, and each uncovered pixel not at all; for the
// named cases, the number of boxes out is fixed as well.
TEST(DisjointBoxes, CoverTheSamePixelsEachOnce) {
  struct Case {
    const char* name;
    std::vector<facade::Box> boxes;
    std::size_t expected;  // boxes out
  };
  // Example: {10,10,20,20} and {12,13,22,23} overlap in an L shape that no fewer than 3 rectangles
  // can cover. Zero-width or zero-height boxes add nothing, so that case expects 0.
  std::vector<Case> cases{
      {"a window moving right over three frames", {{10, 5, 30, 25}, {14, 5, 34, 25}, {18, 5, 38, 25}}, 1},
      {"the same box twice", {{1, 2, 3, 4}, {1, 2, 3, 4}}, 1},
      {"apart", {{0, 0, 4, 4}, {10, 10, 12, 12}}, 2},
      {"side by side, touching", {{0, 0, 4, 8}, {4, 0, 9, 8}}, 1},
      {"moving down and right", {{10, 10, 20, 20}, {12, 13, 22, 23}}, 3},
      {"one inside another", {{0, 0, 64, 48}, {5, 5, 9, 9}}, 1},
      {"empty ones", {{5, 5, 5, 9}, {3, 4, 8, 4}}, 0},
      {"a cross", {{20, 0, 24, 48}, {0, 20, 64, 24}}, 3},
  };
  // And overlapping boxes at random, with a fixed seed.
  std::uint32_t seed = 7;
  // A linear congruential step on a fixed seed makes the random cases the same on every run.
  const auto next = [&](std::uint32_t below) { return (seed = seed * 1103515245u + 12345u) / 65536u % below; };
  for (int n = 0; n < 20; ++n) {
    Case c{"random", {}, 0};
    for (int k = 0; k < 8; ++k) {
      const std::uint32_t x = next(60), y = next(44);
      // x is below 60, and the width is 1 + next(64 - x), at most 64 - x, so right never passes
      // 64; height is bounded the same way against 48, which keeps coverage() in range.
      c.boxes.push_back({x, y, x + 1 + next(64 - x), y + 1 + next(48 - y)});
    }
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    const auto out = disjoint_boxes(c.boxes);
    const auto before = coverage(c.boxes);
    const auto after = coverage(out);
    for (std::size_t i = 0; i < before.size(); ++i) {
      // Pixels covered several times before must come out covered once.
      const int once = before[i] > 0 ? 1 : 0;
      ASSERT_EQ(after[i], once) << c.name << " at " << i % 64 << "," << i / 64;
    }
    // The random cases check coverage only, since their box count is not known in advance.
    if (std::string_view(c.name) != "random") {
      EXPECT_EQ(out.size(), c.expected) << c.name;
    }
  }
}

struct Step {
  // Each step either writes a box into one of three textures or copies into the copy from the
  // source or from the other texture.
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
  // The copy starts equal to the source, so every later step tests an update made after an earlier
  // copy.
  copy->copy_from(*source);
  ASSERT_EQ(pixels(*copy), pixels(*source));
  // Writes to the copy, and copies from the other texture, change the copy outside the source's
  // recorded changes, yet each later copy_from must still restore it fully.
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

// Many small overlapping writes, with only one copy at the end.
std::vector<Step> many_small_writes(std::size_t n) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < n; ++i) {
    // x steps through 0 to 59, so x + 4 stays within 64 and x % 40 + 8 within 48.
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

// Same size as the BGRA helper but in NV12, the target of convert_from.
std::shared_ptr<CpuTexture> nv12(std::uint32_t w, std::uint32_t h) {
  return std::make_shared<CpuTexture>(facade::TextureDesc{.width = w, .height = h, .format = facade::kFormatNv12});
}

// Writes a pattern that differs from pixel to pixel and channel to channel over a box, and says
// so; `seed` picks the pattern.
void scribble(CpuTexture& t, facade::Box box, std::uint32_t seed) {
  for (std::uint32_t y = box.top; y < box.bottom; ++y) {
    std::uint8_t* p = t.pixel(box.left, y);
    for (std::uint32_t i = 0; i < (box.right - box.left) * 4; ++i) {
      // The value depends on seed, row and byte column, so channels and neighbouring pixels
      // differ, and a conversion that misses a changed spot shows up in the comparison.
      p[i] = static_cast<std::uint8_t>((seed * 2654435761u + y * 977 + (box.left * 4 + i) * 131) >> 7);
    }
  }
  t.changed(box);
}

// Both planes of an NV12 texture, without the padding.
std::vector<std::uint8_t> planes(const CpuTexture& t) {
  // Luma is h rows of w bytes, then chroma is (h + 1) / 2 rows of (w + 1) / 2 × 2 bytes at the
  // same pitch. For 67 × 45 that is 45 rows of 67 bytes, then 23 rows of 68.
  const auto [w, h] = std::pair{t.desc().width, t.desc().height};
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < h; ++y) out.insert(out.end(), t.data() + y * t.pitch(), t.data() + y * t.pitch() + w);
  for (std::uint32_t y = 0; y < (h + 1) / 2; ++y) {
    out.insert(out.end(), t.chroma() + y * t.pitch(), t.chroma() + y * t.pitch() + (w + 1) / 2 * 2);
  }
  return out;
}

struct ConvertStep {
  enum Kind { WriteSource, WriteOutput, WriteOther, FromSource, FromOther, FromSourceBt601 } kind;
  facade::Box box{};
};

struct ConvertCase {
  const char* name;
  std::vector<ConvertStep> steps;
};

class ConvertFromTest : public ::testing::TestWithParam<ConvertCase> {};

// An odd size and boxes at odd places, so that chroma blocks straddle the changed boxes and the
// last column and row stand alone: however the textures were written between conversions, the
// output equals a fresh conversion of its source.
TEST_P(ConvertFromTest, LeavesTheOutputEqualToAWholeConversion) {
  // Odd width and height leave the last column and row as half chroma blocks.
  constexpr std::uint32_t kW = 67, kH = 45;
  auto source = bgra(kW, kH);
  auto other = bgra(kW, kH);
  auto out = nv12(kW, kH);
  scribble(*source, {0, 0, kW, kH}, 1);
  scribble(*other, {0, 0, kW, kH}, 2);
  out->convert_from(*source, true);
  // The reference is always a fresh texture converted in one go, so it has no history of changes.
  auto whole = [](const CpuTexture& from, bool bt709) {
    auto fresh = nv12(kW, kH);
    fresh->convert_from(from, bt709);
    return planes(*fresh);
  };
  ASSERT_EQ(planes(*out), whole(*source, true));
  // Each source or other write gets a new seed, so a rewritten box really changes.
  std::uint32_t seed = 3;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const ConvertStep& s = GetParam().steps[i];
    switch (s.kind) {
      case ConvertStep::WriteSource: scribble(*source, s.box, ++seed); break;
      case ConvertStep::WriteOther: scribble(*other, s.box, ++seed); break;
      // Only luma bytes are overwritten here; marking the box changed must still make the next
      // conversion redo it.
      case ConvertStep::WriteOutput:
        for (std::uint32_t y = s.box.top; y < s.box.bottom; ++y) {
          std::memset(out->data() + y * out->pitch() + s.box.left, 0x5A, s.box.right - s.box.left);
        }
        out->changed(s.box);
        break;
      case ConvertStep::FromSource:
        out->convert_from(*source, true);
        EXPECT_EQ(planes(*out), whole(*source, true)) << i;
        break;
      // Switching the matrix must give a whole bt601 conversion; the following FromSource must
      // then return to bt709.
      case ConvertStep::FromSourceBt601:
        out->convert_from(*source, false);
        EXPECT_EQ(planes(*out), whole(*source, false)) << i;
        break;
      case ConvertStep::FromOther:
        out->convert_from(*other, true);
        EXPECT_EQ(planes(*out), whole(*other, true)) << i;
        break;
    }
  }
}

std::vector<ConvertStep> many_small_source_writes(std::size_t n) {
  std::vector<ConvertStep> steps;
  // 3 × 3 boxes at (i % 63, i % 41) stay inside 67 × 45, since right is at most 65 and bottom at
  // most 43.
  for (std::uint32_t i = 0; i < n; ++i) steps.push_back({ConvertStep::WriteSource, {i % 63, i % 41, i % 63 + 3, i % 41 + 3}});
  steps.push_back({ConvertStep::FromSource});
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ConvertFromTest,
    ::testing::Values(
        ConvertCase{"OddBoxesAndTheLastColumnAndRow",
                    {{ConvertStep::WriteSource, {3, 5, 4, 6}},
                     {ConvertStep::WriteSource, {66, 0, 67, 45}},
                     {ConvertStep::WriteSource, {0, 44, 67, 45}},
                     {ConvertStep::FromSource},
                     {ConvertStep::WriteSource, {9, 1, 30, 20}},
                     {ConvertStep::FromSource}}},
        ConvertCase{"OutputWrittenThenConvertedAgain",
                    {{ConvertStep::WriteOutput, {11, 7, 20, 9}}, {ConvertStep::FromSource}}},
        ConvertCase{"AnotherSourceBetween",
                    {{ConvertStep::WriteSource, {1, 1, 5, 5}},
                     {ConvertStep::FromOther},
                     {ConvertStep::WriteOther, {5, 5, 7, 7}},
                     {ConvertStep::FromSource},
                     {ConvertStep::FromOther}}},
        ConvertCase{"OtherMatrix", {{ConvertStep::WriteSource, {2, 2, 3, 3}}, {ConvertStep::FromSourceBt601},
                                    {ConvertStep::FromSource}}},
        ConvertCase{"MoreChangesThanKept", many_small_source_writes(200)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vexa_os::emulated
