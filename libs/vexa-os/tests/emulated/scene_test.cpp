/*
 * Tests the emulated desktop scenes as the primary display's duplication reports them, on the
 * manual clock: each frame's dirty and move rectangles, and a snapshot of the picture. The fixture
 * makes a DXGI factory, takes the first adapter and its first output, creates a device on that
 * adapter and duplicates the output. next() then acquires a frame, reads its metadata, releases it
 * and snapshots the display. Tests advance the clock by display periods between frames.
 */
#include "emulated/scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "emulated_pc.h"

namespace vexa_os::emulated {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;

constexpr std::u16string_view kPrimary = uR"(\\.\DISPLAY1)";
constexpr std::int32_t kW = 1920;
constexpr std::int32_t kH = 1080;
// One sixtieth of a second, rounded to whole nanoseconds.
constexpr auto kPeriod = 16'666'667ns;  // the primary display's 60 Hz

// What one acquired frame of the primary display's duplication reported, and the picture then.
struct Frame {
  std::vector<facade::RectL> dirty;
  std::vector<facade::MoveRect> moves;
  DesktopImage image;
};

// The scenes as the duplication of the emulated PC's primary display reports them, on virtual time.
class SceneTest : public ::testing::Test {
 protected:
  SceneTest() {
    auto factory = pc.machine.displays().create_dxgi_factory1();
    auto adapter = factory->enum_adapters1(0);
    auto output = adapter->enum_outputs(0);
    device_ = *graphics().d3d11_create_device(*adapter, 0x820, kLevels);
    static constexpr std::array<std::uint32_t, 1> kFormats{facade::kFormatB8G8R8A8Unorm};
    duplication_ = std::move(*graphics().duplicate_output1(*output, *device_, kFormats));
  }

  Graphics& graphics() { return pc.machine.graphics(); }

  Frame next() {
    // A timeout of 0 means a frame must already be waiting; if none is, the failure is recorded
    // and an empty Frame comes back.
    auto acquired = duplication_->acquire_next_frame(0);
    EXPECT_TRUE(acquired.has_value());
    Frame f;
    if (!acquired) return f;
    // One size, the frame's total metadata size, serves both the move read and the dirty read.
    const std::uint32_t size = acquired->info.total_metadata_buffer_size;
    f.moves = *duplication_->get_frame_move_rects(size);
    f.dirty = *duplication_->get_frame_dirty_rects(size);
    (void)duplication_->release_frame();
    // The picture is read from the display by name, not from the duplication.
    f.image = *graphics().snapshot(kPrimary);
    return f;
  }

  static const std::uint8_t* pixel(const DesktopImage& image, std::int32_t x, std::int32_t y) {
    // Rows are packed at width × 4 bytes, so the offset is (y · width + x) · 4; for example x 1, y
    // 1 on a 1920-wide image is byte 7684.
    return &image.bgra[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
  }

  static constexpr std::array<std::uint32_t, 1> kLevels{facade::kFeatureLevel11_0};
  testing::EmulatedPc pc;
  std::shared_ptr<facade::D3dDevice> device_;
  std::unique_ptr<facade::OutputDuplication> duplication_;
};

// The barcode strip is one cell high at the bottom of the screen and runs 32 cells from the left
// edge.
const auto kBarcodeTop = kH - static_cast<std::int32_t>(Scene::kCell);
const facade::RectL kBarcode{0, kBarcodeTop, 32 * static_cast<std::int32_t>(Scene::kCell), kH};

TEST_F(SceneTest, FullMotionChangesEveryPixelButTheBarcodeEachFrame) {
  graphics().set_scene(kPrimary, SceneKind::FullMotion);
  Frame before = next();
  // One frame on, then two at once: a capture that falls behind still sees every pixel change.
  for (const auto step : {kPeriod, 2 * kPeriod}) {
    pc.clock.advance(step);
    Frame after = next();
    // Every frame reports the whole screen as dirty and reports no moves.
    EXPECT_EQ(after.dirty, (std::vector<facade::RectL>{{0, 0, kW, kH}}));
    EXPECT_THAT(after.moves, IsEmpty());
    std::size_t same = 0;
    for (std::int32_t y = 0; y < kH; ++y) {
      for (std::int32_t x = 0; x < kW; ++x) {
        // Pixels inside the barcode strip are left out; every other pixel must differ from the
        // previous frame.
        const bool barcode = y >= kBarcode.top && x < kBarcode.right;
        if (!barcode && std::memcmp(pixel(before.image, x, y), pixel(after.image, x, y), 4) == 0) ++same;
      }
    }
    EXPECT_EQ(same, 0u);
    before = std::move(after);
  }
}

TEST_F(SceneTest, ScrollingTextMovesTheTextUpAndDrawsOnlyTheRowsThatCameIn) {
  graphics().set_scene(kPrimary, SceneKind::ScrollingText);
  Frame before = next();
  const auto text_bottom = kBarcodeTop;
  for (const std::int32_t frames : {1, 2}) {
    pc.clock.advance(frames * kPeriod);
    Frame after = next();
    // The text moves up kScrollRows rows per period, so two periods at once give a move twice as
    // far.
    const std::int32_t rows = frames * static_cast<std::int32_t>(Scene::kScrollRows);
    ASSERT_EQ(after.moves.size(), 1u);
    EXPECT_EQ(after.moves[0].source.x, 0);
    EXPECT_EQ(after.moves[0].source.y, rows);
    // The move's source starts `rows` down, and its destination runs from the top to `rows` above
    // the text's bottom, which leaves the barcode below it.
    EXPECT_EQ(after.moves[0].destination, (facade::RectL{0, 0, kW, text_bottom - rows}));
    // Besides the move, the only dirty areas are the band of rows that came in and the barcode.
    EXPECT_THAT(after.dirty, Contains(facade::RectL{0, text_bottom - rows, kW, text_bottom}));
    EXPECT_THAT(after.dirty, Contains(kBarcode));
    EXPECT_EQ(after.dirty.size(), 2u);
    // The picture is the last one moved up by `rows`, and it is text: ink on paper in every
    // screenful.
    std::size_t moved_wrong = 0, ink = 0;
    for (std::int32_t y = 0; y < text_bottom - rows; ++y) {
      for (std::int32_t x = 0; x < kW; ++x) {
        if (std::memcmp(pixel(after.image, x, y), pixel(before.image, x, y + rows), 4) != 0) ++moved_wrong;
        // A pixel counts as ink when its blue byte is below 0x80, and more than 1% of the screen
        // must be ink.
        ink += pixel(after.image, x, y)[0] < 0x80 ? 1 : 0;
      }
    }
    EXPECT_EQ(moved_wrong, 0u);
    EXPECT_GT(ink, static_cast<std::size_t>(kW) * kH / 100);
    before = std::move(after);
  }
}

TEST_F(SceneTest, ChoosingAnotherSceneRedrawsTheWholeDesktop) {
  (void)next();
  pc.clock.advance(kPeriod);
  const Frame standard = next();
  // The standard scene, one period on, does not redraw the whole desktop, so the full dirty
  // rectangle seen after switching comes from the switch.
  EXPECT_THAT(standard.dirty, ::testing::Not(Contains(facade::RectL{0, 0, kW, kH})));
  graphics().set_scene(kPrimary, SceneKind::ScrollingText);
  pc.clock.advance(kPeriod);
  EXPECT_THAT(next().dirty, Contains(facade::RectL{0, 0, kW, kH}));
}

}  // namespace
}  // namespace vexa_os::emulated
