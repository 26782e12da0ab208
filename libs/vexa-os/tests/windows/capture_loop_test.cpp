#include "windows/capture_loop.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "emulated_pc.h"
#include "vexa/base/log.h"
#include "vexa/base/temp_dir.h"
#include "vexa/base/thread.h"
#include "vexa_os/emulated/machine.h"
#include "windows/gpu_frame.h"
#include "windows/script_clock.h"

namespace vexa_os::windows {
namespace {

using namespace std::chrono_literals;
using emulated::Call;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::u16string_view kDisplay1 = u"\\\\.\\DISPLAY1";

struct Sent {
  std::chrono::nanoseconds at;
  std::vector<Rect> rects;
  std::shared_ptr<const vexa_os::GpuFrame> frame;
  bool pointer_visible = false;
};

// The standard PC on a scripted clock, its desktop still unless a test paints it.
class CaptureTest : public ::testing::Test {
 protected:
  explicit CaptureTest(std::chrono::nanoseconds end = 10s) : clock_(end) {
    machine_.graphics().set_animated(false);
  }

  // Runs the capture on this thread until the script ends.
  std::vector<Sent> run(std::uint32_t id, CaptureOptions options) {
    std::vector<Sent> sent;
    auto sink = std::make_shared<std::function<void(CapturedFrame)>>([&](CapturedFrame f) {
      sent.push_back({clock_.elapsed(), std::move(f.dirty_rects), std::move(f.frame),
                      f.pointer_visible});
      if (sink_cost_ > 0ns) clock_.sleep_for(sink_cost_);
    });
    capture_loop(api(), id, options, sink, clock_.stop_token());
    return sent;
  }

  CaptureApi api() { return CaptureApi{machine_.displays(), machine_.graphics(), clock_}; }
  emulated::Graphics& graphics() { return machine_.graphics(); }
  emulated::CallLog& calls() { return machine_.calls(); }

  void paint_at(std::chrono::nanoseconds at, facade::RectL rect) {
    clock_.at(at, [this, rect] { graphics().paint(kDisplay1, rect, 0xFF204080); });
  }

  testing::ScriptClock clock_;
  std::chrono::nanoseconds sink_cost_{0};  // virtual time each sink call takes
  vexa::testing::TempDir dir_{"vexa-os"};
  emulated::Machine machine_{dir_.path() / "state", clock_};
};

constexpr CaptureOptions kFull{.width = 1920, .height = 1080, .fps = 10, .draw_pointer = false};

TEST_F(CaptureTest, FirstFrameIsWholeAndChangesWithinAPeriodMergeInOrder) {
  paint_at(20ms, {10, 10, 20, 20});
  paint_at(40ms, {100, 0, 110, 5});
  paint_at(60ms, {0, 500, 4, 504});
  paint_at(300ms, {8, 8, 9, 9});
  clock_.at(500ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);

  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[0].rects, IsEmpty());
  EXPECT_LT(sent[0].at, 5ms);
  // The three paints of the first period go out together, one period after the first frame.
  EXPECT_THAT(sent[1].rects,
              ElementsAre(Rect{10, 10, 10, 10}, Rect{100, 0, 10, 5}, Rect{0, 500, 4, 4}));
  EXPECT_GE(sent[1].at - sent[0].at, 100ms);
  EXPECT_LT(sent[1].at - sent[0].at, 105ms);
  EXPECT_THAT(sent[2].rects, ElementsAre(Rect{8, 8, 1, 1}));
  EXPECT_GE(sent[2].at, 300ms);
  EXPECT_LT(sent[2].at, 303ms);
}

TEST_F(CaptureTest, FpsZeroSendsAtMostOneFrameASecond) {
  for (int i = 1; i < 30; ++i) paint_at(i * 100ms, {i, 0, i + 1, 1});
  clock_.at(2500ms, [this] { clock_.stop(); });
  const auto sent = run(1, {.width = 1920, .height = 1080, .fps = 0});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_GE(sent[1].at - sent[0].at, 1s);
  EXPECT_GE(sent[2].at - sent[1].at, 1s);
  // The paints of 100 ms to 1000 ms: the wait for the due time sees the one made at that time.
  EXPECT_EQ(sent[1].rects.size(), 10u);
}

// Frames keep their cadence from each frame's due time: neither the time the sink takes nor the
// 1 ms poll stretches the interval, and a change that waits for its due time goes out at that time.
struct CadenceCase {
  const char* name;
  std::chrono::milliseconds paint_every;
  std::chrono::milliseconds sink_cost;
};

class CadenceTest : public CaptureTest, public ::testing::WithParamInterface<CadenceCase> {};

TEST_P(CadenceTest, FramesGoOutAtTheirDueTimes) {
  const CadenceCase& c = GetParam();
  for (auto t = c.paint_every; t < 1000ms; t += c.paint_every) {
    const int x = static_cast<int>(t / 1ms) % 1900;
    paint_at(t, {x, 0, x + 1, 1});
  }
  sink_cost_ = c.sink_cost;
  clock_.at(950ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);  // 10 frames a second
  ASSERT_EQ(sent.size(), 10u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].at, sent[0].at + i * 100ms) << i;
    EXPECT_LE(sent[i].at, sent[0].at + i * 100ms + 100us) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sends, CadenceTest,
    ::testing::Values(CadenceCase{"QuickSink", 7ms, 0ms}, CadenceCase{"SlowSink", 7ms, 30ms},
                      CadenceCase{"ChangesOnEveryPoll", 1ms, 12ms}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CaptureTest, AfterAnIdleSpellAChangeGoesAtOnceAndTheNextAPeriodLater) {
  paint_at(350ms, {1, 1, 2, 2});
  paint_at(360ms, {3, 3, 4, 4});
  clock_.at(600ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_GE(sent[1].at, 350ms);
  EXPECT_LT(sent[1].at, 352ms);
  EXPECT_THAT(sent[1].rects, ElementsAre(Rect{1, 1, 1, 1}));
  EXPECT_GE(sent[2].at - sent[1].at, 100ms);
  EXPECT_LT(sent[2].at - sent[1].at, 101ms);
}

// Between changes the loop waits in AcquireNextFrame, a bounded wait at a time, instead of polling
// every millisecond; the wait ends at the change.
TEST_F(CaptureTest, AStillDesktopIsWaitedForNotPolled) {
  paint_at(500ms, {1, 1, 2, 2});
  clock_.at(1000ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at, 500ms);
  EXPECT_LE(calls().count(Call::AcquireNextFrame), 1000ms / 8ms + 4);
}

// A desktop that changes at the capture's own rate, just after or a little before the due times:
// once the loop has seen the rhythm, each frame goes out right after the change it shows instead
// of most of a period later, or at the change instead of waiting for its due time; frames never
// come closer than the case allows.
struct SteadyDesktopCase {
  const char* name;
  std::chrono::milliseconds first_change;  // then one every 100 ms
  std::chrono::milliseconds min_gap;       // between two frames
  std::chrono::milliseconds slack;         // from a change to its frame, at most
  std::size_t checked;                     // the last frames that must follow their changes
};

class SteadyDesktopTest : public CaptureTest,
                          public ::testing::WithParamInterface<SteadyDesktopCase> {};

TEST_P(SteadyDesktopTest, FramesFollowTheChanges) {
  const SteadyDesktopCase& c = GetParam();
  for (int k = 0; k < 12; ++k) paint_at(c.first_change + k * 100ms, {k, 0, k + 1, 1});
  clock_.at(1150ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);  // 10 frames a second
  ASSERT_GE(sent.size(), c.checked + 4);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].at - sent[i - 1].at, c.min_gap) << i;
  for (std::size_t i = sent.size() - c.checked; i < sent.size(); ++i) {
    EXPECT_LE((sent[i].at - c.first_change) % 100ms, c.slack) << i;
    EXPECT_EQ(sent[i].rects.size(), 1u) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SteadyDesktopTest,
    ::testing::Values(SteadyDesktopCase{"JustAfterTheDueTimes", 5ms, 100ms, 2ms, 4},
                      SteadyDesktopCase{"JustBeforeTheDueTimes", 90ms, 75ms, 0ms, 6}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The same desktop with its fifth change late. A change late by less than a quarter period leaves
// the due times alone, so every later frame goes out right after its change (within two polls);
// a later one moves them, and a few frames later they follow the changes again. However the due
// times move, n + 1 frames never come within n periods less a quarter.
struct LateChangeCase {
  const char* name;
  std::chrono::milliseconds late;
  int prompt_from;  // the first change whose frame must go right after it
};

class LateChangeTest : public CaptureTest, public ::testing::WithParamInterface<LateChangeCase> {};

TEST_P(LateChangeTest, LaterFramesGoRightAfterTheirChanges) {
  const auto late = GetParam().late;
  for (int k = 0; k < 14; ++k) paint_at(5ms + k * 100ms + (k == 4 ? late : 0ms), {k, 0, k + 1, 1});
  clock_.at(1350ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);  // 10 frames a second
  ASSERT_GE(sent.size(), 11u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    for (std::size_t j = i + 1; j < sent.size(); ++j) {
      EXPECT_GE(sent[j].at - sent[i].at, (j - i) * 100ms - 25ms) << i << " " << j;
    }
  }
  std::size_t checked = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].at < 5ms + GetParam().prompt_from * 100ms) continue;
    EXPECT_LE((sent[i].at - 5ms) % 100ms, 2ms) << i;
    ++checked;
  }
  EXPECT_GE(checked, 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Late, LateChangeTest,
    ::testing::Values(LateChangeCase{"ByAFifthOfAPeriod", 20ms, 5},
                      LateChangeCase{"ByMoreThanAQuarter", 40ms, 9}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A frame goes after an idle spell; its next due time passes with nothing to send, and a change
// comes a little after it, then another right behind. The late change goes at once, as after any
// idle spell, and its follower within a period, but never within three quarters of a period of
// it: at the capture's usual rate and at the highest a phone may ask for, where the loop's longest
// wait for the desktop is nearly a whole period.
struct MissedDueTimeCase {
  const char* name;
  std::uint8_t fps;
  std::chrono::microseconds late;  // after the missed due time
};

class MissedDueTimeTest : public CaptureTest,
                          public ::testing::WithParamInterface<MissedDueTimeCase> {};

TEST_P(MissedDueTimeTest, FramesNeverComeCloserThanThreeQuartersOfAPeriod) {
  const MissedDueTimeCase& c = GetParam();
  const std::chrono::nanoseconds period = std::chrono::nanoseconds(1s) / c.fps;
  std::vector<std::chrono::nanoseconds> late_changes;
  for (int k = 0; k < 5; ++k) {
    const std::chrono::nanoseconds spell = 50ms + k * 100ms;
    const auto late_change = spell + period + c.late;
    paint_at(spell, {k, 0, k + 1, 1});
    paint_at(late_change, {k, 1, k + 1, 2});
    paint_at(late_change + 1ms, {k, 2, k + 1, 3});
    late_changes.push_back(late_change);
  }
  clock_.at(600ms, [this] { clock_.stop(); });
  const auto sent = run(1, {.width = 480, .height = 270, .fps = c.fps});

  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].at - sent[i - 1].at, period * 3 / 4) << "frame " << i;
  }
  for (const auto change : late_changes) {
    const auto at = std::find_if(sent.begin(), sent.end(),
                                 [&](const Sent& s) { return s.at >= change; });
    ASSERT_NE(at, sent.end());
    EXPECT_EQ(at->at, change);
    EXPECT_EQ(at->rects.size(), 1u);
    ASSERT_NE(at + 1, sent.end());
    EXPECT_LE((at + 1)->at - at->at, period);
    EXPECT_EQ((at + 1)->rects.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, MissedDueTimeTest,
    ::testing::Values(MissedDueTimeCase{"At60FpsRightAfter", 60, 500us},
                      MissedDueTimeCase{"At60FpsAQuarterAfter", 60, 4500us},
                      MissedDueTimeCase{"At60FpsMostOfAWaitAfter", 60, 7ms},
                      MissedDueTimeCase{"At120FpsRightAfter", 120, 300us},
                      MissedDueTimeCase{"At120FpsAQuarterAfter", 120, 2500us},
                      MissedDueTimeCase{"At120FpsMostOfAWaitAfter", 120, 7500us}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(CaptureTest, RectanglesAreScaledClippedAndMovesGiveTheirDestination) {
  clock_.at(10ms, [this] {
    graphics().present(kDisplay1, {{2, 2, 4, 4}, {1900, 1000, 2000, 1100}, {2000, 1200, 2100, 1300}},
                       {facade::MoveRect{{0, 0}, {40, 40, 60, 50}}});
  });
  clock_.at(200ms, [this] { clock_.stop(); });
  const auto sent = run(1, {.width = 960, .height = 540, .fps = 30});
  ASSERT_EQ(sent.size(), 2u);
  // The move's destination first, then the dirty rectangles; the one off the desktop is gone.
  EXPECT_THAT(sent[1].rects,
              ElementsAre(Rect{20, 20, 10, 5}, Rect{1, 1, 1, 1}, Rect{950, 500, 10, 40}));
  EXPECT_EQ(sent[1].frame->frame_width(), 960);
  EXPECT_EQ(sent[1].frame->frame_height(), 540);
}

TEST_F(CaptureTest, DesktopUpdateWithoutRectanglesIsAWholeFrame) {
  clock_.at(150ms, [this] { graphics().present(kDisplay1, {}); });
  clock_.at(160ms, [this] {
    calls().fail(Call::GetFrameDirtyRects);
    graphics().present(kDisplay1, {{0, 0, 8, 8}});
  });
  clock_.at(400ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[1].rects, IsEmpty());  // a present without rectangles
  EXPECT_THAT(sent[2].rects, IsEmpty());  // rectangles that could not be read
  EXPECT_GE(sent[2].at - sent[1].at, 100ms);
}

// A 4×4 opaque colour pointer with its hot spot at 1, 1.
void give_pointer(emulated::Graphics& graphics) {
  std::vector<std::uint8_t> pixels(4 * 4 * 4, 0xFF);
  graphics.set_pointer_shape({.type = facade::kPointerShapeColor, .width = 4, .height = 4,
                              .pitch = 16, .hot_spot = {1, 1}},
                             pixels);
}

TEST_F(CaptureTest, PointerMoveAloneSendsTheOldAndNewPointerRectangles) {
  give_pointer(graphics());
  graphics().set_pointer({100, 50}, true);
  clock_.at(200ms, [this] { graphics().set_pointer({300, 80}, true); });
  clock_.at(400ms, [this] { clock_.stop(); });
  const auto sent = run(1, {.width = 960, .height = 540, .fps = 30, .draw_pointer = true});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0].rects, IsEmpty());
  EXPECT_TRUE(sent[0].pointer_visible);
  // (100 − 1) · 0.5 = 49.5 → 49 … (99 + 4) · 0.5 = 51.5 → 52.
  EXPECT_THAT(sent[1].rects, ElementsAre(Rect{49, 24, 3, 3}, Rect{149, 39, 3, 3}));
  // The pointer is drawn: white over the scene's darker gradient.
  EXPECT_THAT(sent[1].frame->read_rgb({150, 40, 1, 1}), ElementsAre(255, 255, 255));
}

// Whether a frame consumer keeps every frame (each send needs a new set, and nothing may write
// into a kept one) or drops each at once (its set comes back for the next send).
struct PointerOnlyCase {
  std::uint16_t width;
  std::uint16_t height;
  bool keep_frames;
};

class PointerOnlyFrameTest : public CaptureTest,
                             public ::testing::WithParamInterface<PointerOnlyCase> {};

// The pixels where `frame` differs from `base` (both w × h RGB) that lie outside `allowed`.
std::size_t differences_outside(const std::vector<std::uint8_t>& frame,
                                const std::vector<std::uint8_t>& base, std::uint16_t w,
                                std::uint16_t h, std::initializer_list<Rect> allowed) {
  std::size_t outside = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = (std::size_t{y} * w + x) * 3;
      if (std::equal(&frame[i], &frame[i + 3], &base[i])) continue;
      const bool inside = std::any_of(allowed.begin(), allowed.end(), [&](const Rect& r) {
        return x >= r.x && x < r.right() && y >= r.y && y < r.bottom();
      });
      if (!inside) ++outside;
    }
  }
  return outside;
}

TEST_P(PointerOnlyFrameTest, ShowTheLatestDesktopWithOnlyTheCurrentPointer) {
  const auto [w, h, keep] = GetParam();
  give_pointer(graphics());
  graphics().set_pointer({100, 50}, false);
  clock_.at(100ms, [this] { graphics().set_pointer({100, 50}, true); });
  paint_at(200ms, {600, 300, 640, 340});
  clock_.at(300ms, [this] { graphics().set_pointer({300, 80}, true); });
  clock_.at(400ms, [this] { graphics().set_pointer({300, 80}, false); });
  clock_.at(500ms, [this] { clock_.stop(); });

  std::vector<std::shared_ptr<const vexa_os::GpuFrame>> kept;
  std::vector<std::vector<std::uint8_t>> pictures;
  auto sink = std::make_shared<std::function<void(CapturedFrame)>>([&](CapturedFrame f) {
    if (keep) {
      kept.push_back(std::move(f.frame));
    } else {
      pictures.push_back(f.frame->read_rgb({0, 0, w, h}));
    }
  });
  capture_loop(api(), 1, {.width = w, .height = h, .fps = 30, .draw_pointer = true}, sink,
               clock_.stop_token());
  for (const auto& frame : kept) pictures.push_back(frame->read_rgb({0, 0, w, h}));
  ASSERT_EQ(pictures.size(), 5u);

  const float s = static_cast<float>(w) / 1920;
  auto scaled = [s](int x, int y, int size) {
    const auto x0 = static_cast<std::uint16_t>(std::floor(static_cast<float>(x) * s));
    const auto y0 = static_cast<std::uint16_t>(std::floor(static_cast<float>(y) * s));
    return Rect{x0, y0,
                static_cast<std::uint16_t>(std::ceil(static_cast<float>(x + size) * s) - x0),
                static_cast<std::uint16_t>(std::ceil(static_cast<float>(y + size) * s) - y0)};
  };
  const Rect old_pointer = scaled(99, 49, 4);
  const Rect new_pointer = scaled(299, 79, 4);
  // One pixel round the paint for the scaler's filter.
  const Rect paint = scaled(599, 299, 42);
  auto rgb_at = [&](std::size_t frame, Rect r) {
    const std::size_t i = ((std::size_t{r.y} + r.h / 2) * w + r.x + r.w / 2) * 3;
    return std::vector<std::uint8_t>(&pictures[frame][i], &pictures[frame][i + 3]);
  };
  const std::vector<std::uint8_t> white{255, 255, 255};
  const std::vector<std::uint8_t> painted{0x20, 0x40, 0x80};
  const auto& desktop = pictures[0];  // hidden pointer, nothing painted yet

  EXPECT_EQ(differences_outside(pictures[1], desktop, w, h, {old_pointer}), 0u);
  EXPECT_EQ(rgb_at(1, old_pointer), white);
  EXPECT_EQ(differences_outside(pictures[2], desktop, w, h, {old_pointer, paint}), 0u);
  EXPECT_EQ(rgb_at(2, paint), painted);
  // The pointer moved alone: the paint stays, the old pointer's place shows the desktop again.
  EXPECT_EQ(differences_outside(pictures[3], desktop, w, h, {new_pointer, paint}), 0u);
  EXPECT_EQ(rgb_at(3, new_pointer), white);
  EXPECT_EQ(rgb_at(3, paint), painted);
  EXPECT_EQ(differences_outside(pictures[4], desktop, w, h, {paint}), 0u);
  EXPECT_EQ(rgb_at(4, paint), painted);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PointerOnlyFrameTest,
                         ::testing::Values(PointerOnlyCase{1920, 1080, true},
                                           PointerOnlyCase{1920, 1080, false},
                                           PointerOnlyCase{960, 540, true},
                                           PointerOnlyCase{960, 540, false}),
                         [](const auto& row) {
                           return fmt::format("{}x{}_{}", row.param.width, row.param.height,
                                              row.param.keep_frames ? "KeepsFrames" : "DropsFrames");
                         });

TEST_F(CaptureTest, WithoutDrawingAPointerMoveSendsNothing) {
  give_pointer(graphics());
  clock_.at(200ms, [this] { graphics().set_pointer({300, 80}, true); });
  clock_.at(400ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(CaptureTest, MaskedColourPointerIsNotDrawnButVisibilityFollows) {
  give_pointer(graphics());
  graphics().set_pointer({100, 50}, true);
  clock_.at(100ms, [this] {
    graphics().set_pointer_shape({.type = facade::kPointerShapeMaskedColor, .width = 4,
                                  .height = 4, .pitch = 16},
                                 std::vector<std::uint8_t>(64, 0xFF));
  });
  clock_.at(300ms, [this] { graphics().set_pointer({100, 50}, false); });
  clock_.at(500ms, [this] { clock_.stop(); });
  const auto sent = run(1, {.width = 1920, .height = 1080, .fps = 30, .draw_pointer = true});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[1].pointer_visible);
  EXPECT_THAT(sent[1].rects, ElementsAre(Rect{99, 49, 4, 4}));  // only the old rectangle
  EXPECT_NE(sent[1].frame->read_rgb({100, 50, 1, 1}), (std::vector<std::uint8_t>{255, 255, 255}));
  EXPECT_FALSE(sent[2].pointer_visible);
}

TEST_F(CaptureTest, ModeChangeLosesAccessAndTheNextSetUpStartsWhole) {
  paint_at(150ms, {0, 0, 10, 10});
  clock_.at(300ms, [this] {
    facade::DevMode mode;
    mode.fields = facade::kDmPelsWidth | facade::kDmPelsHeight;
    mode.pels_width = 1280;
    mode.pels_height = 720;
    ASSERT_EQ(machine_.displays().change_display_settings_ex(kDisplay1, &mode),
              facade::kDispChangeSuccessful);
  });
  paint_at(600ms, {0, 0, 10, 10});
  clock_.at(800ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(sent[2].rects, IsEmpty());  // first frame of the new set-up
  EXPECT_GE(sent[2].at, 300ms);
  EXPECT_LT(sent[2].at, 302ms);           // rebuilt at once, no 500 ms wait
  EXPECT_EQ(sent[2].frame->frame_width(), 1920);  // still the requested size
  EXPECT_THAT(sent[3].rects, ElementsAre(Rect{0, 0, 15, 15}));  // 1280 → 1920 scales up
  EXPECT_EQ(calls().count(Call::DuplicateOutput1), 2u);
}

TEST_F(CaptureTest, EveryAcquireFailureRebuildsAtOnce) {
  paint_at(150ms, {0, 0, 10, 10});
  // The paint ends the wait in progress; the next acquire fails.
  clock_.at(200ms, [this] {
    calls().script_codes(Call::AcquireNextFrame, {facade::kDxgiErrorDeviceRemoved});
    graphics().paint(kDisplay1, {0, 0, 1, 1}, 0xFF204080);
  });
  clock_.at(400ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[2].rects, IsEmpty());
  EXPECT_LT(sent[2].at, 203ms);
}

TEST_F(CaptureTest, DuplicateOutput1RefusedFallsBackToDuplicateOutput) {
  calls().fail_always(Call::DuplicateOutput1);
  clock_.at(100ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(calls().count(Call::DuplicateOutput), 1u);
}

TEST_F(CaptureTest, VideoEncoderBindRefusedFallsBackToRenderTargetOnly) {
  graphics().set_video_encoder_bind(false);
  clock_.at(100ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);
  ASSERT_EQ(sent.size(), 1u);
  const auto& frame = dynamic_cast<const GpuFrame&>(*sent[0].frame);
  EXPECT_EQ(frame.nv12().desc().bind_flags, facade::kBindRenderTarget);
}

TEST_F(CaptureTest, MissingDisplayIsPolledSilentlyUntilItAppears) {
  vexa::log::CaptureSink log;
  clock_.at(1200ms, [this] {
    auto monitor = emulated::Machine::standard_monitor();
    auto& displays = machine_.displays();
    displays.add_monitor(0, 4353, monitor);
    displays.activate(0, 4353, 1, {1920, 0});
  });
  clock_.at(1800ms, [this] { clock_.stop(); });
  const auto sent = run(2, kFull);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(sent[0].at, 1500ms);  // the poll after the display appeared
  EXPECT_LT(sent[0].at, 1510ms);
  EXPECT_EQ(calls().count(Call::DuplicateOutput1), 1u);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(CaptureTest, FailedSetUpIsLoggedAndRetriedEvery500Ms) {
  vexa::log::CaptureSink log;
  clock_.at(1200ms, [this] { clock_.stop(); });
  const auto sent = run(1, {.width = 0, .height = 1080, .fps = 30});
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(calls().count(Call::DuplicateOutput1), 3u);  // 0, 500 and 1000 ms
  EXPECT_TRUE(log.contains("vexa_os::windows",
                           "captura del monitor 1: textura 0x1080 DXGI_FORMAT(87): El parámetro "
                           "no es correcto. (0x80070057)"));
}

TEST_F(CaptureTest, PointerShadersThatFailLeaveFramesWithoutThePointer) {
  vexa::log::CaptureSink log;
  calls().fail(Call::D3DCompile);
  give_pointer(graphics());
  graphics().set_pointer({100, 50}, true);
  clock_.at(100ms, [this] { clock_.stop(); });
  const auto sent = run(1, {.width = 1920, .height = 1080, .fps = 30, .draw_pointer = true});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].frame->read_rgb({100, 50, 1, 1}), (std::vector<std::uint8_t>{255, 255, 255}));
  EXPECT_TRUE(log.contains("vexa_os::windows",
                           "sin puntero dibujado: sombreador vs: Error no especificado "
                           "(0x80004005) error X3501: 'vs': entrypoint not found"));
}

TEST_F(CaptureTest, ConverterFailureIsLoggedAndRebuilds) {
  vexa::log::CaptureSink log;
  paint_at(150ms, {0, 0, 10, 10});
  // The scaler blit of the first frame passes, the converter's fails.
  clock_.at(140ms, [this] { calls().fail(Call::VideoProcessorBlt, 1, 1); });
  clock_.at(400ms, [this] { clock_.stop(); });
  const auto sent = run(1, kFull);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1].rects, IsEmpty());
  EXPECT_TRUE(log.contains("vexa_os::windows",
                           "cuadro del monitor 1: VideoProcessorBlt: Error no especificado "
                           "(0x80004005)"));
}

// The frame number that the scene's barcode shows in a frame captured at half the desktop's size
// (cells of 8 desktop pixels along the bottom, least significant bit left, white for 1).
std::uint32_t barcode(const vexa_os::GpuFrame& frame) {
  const auto rgb = frame.read_rgb({0, static_cast<std::uint16_t>(frame.frame_height() - 2), 128, 1});
  std::uint32_t n = 0;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    if (rgb[(bit * 4 + 2) * 3 + 1] > 128) n |= 1u << bit;
  }
  return n;
}

class AnimatedCaptureTest : public CaptureTest {
 protected:
  AnimatedCaptureTest() { graphics().set_animated(true); }
};

TEST_F(AnimatedCaptureTest, FramesShowTheSceneFrameOfTheirMoment) {
  clock_.at(300ms, [this] { clock_.stop(); });
  const auto sent = run(1, {.width = 960, .height = 540, .fps = 30});
  ASSERT_GE(sent.size(), 8u);
  ASSERT_LE(sent.size(), 10u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    // The scene moves at 60 Hz: each frame shows the scene frame of its send time.
    const auto expected = static_cast<std::uint32_t>(sent[i].at / std::chrono::nanoseconds(16'666'667));
    EXPECT_NEAR(barcode(*sent[i].frame), expected, 1) << i;
    EXPECT_FALSE(sent[i].rects.empty());
  }
}

TEST_F(CaptureTest, StatisticsAreLoggedOncePerWindow) {
  vexa::log::CaptureSink log(vexa::log::Level::Debug);
  for (int i = 1; i < 60; ++i) paint_at(i * 100ms, {i, 0, i + 1, 1});
  clock_.at(6s, [this] { clock_.stop(); });
  (void)run(1, {.width = 320, .height = 180, .fps = 10});
  std::size_t lines = 0;
  for (const auto& r : log.records()) {
    if (r.message.starts_with("monitor 1: el escritorio cambió")) ++lines;
  }
  EXPECT_EQ(lines, 1u);  // after 5 s; the window then starts again
}

TEST(StartCapture, RunsOnItsNamedThreadAndFramesOutliveTheStop) {
  testing::EmulatedPc pc;
  std::mutex mutex;
  std::string thread;
  std::shared_ptr<const vexa_os::GpuFrame> kept;
  auto sink = std::make_shared<std::function<void(CapturedFrame)>>([&](CapturedFrame f) {
    std::lock_guard lock(mutex);
    thread = vexa::current_thread_name();
    kept = f.frame;
  });
  const CaptureApi api{pc.machine.displays(), pc.machine.graphics(), pc.clock};
  {
    auto worker = start_capture(api, 1, {.width = 64, .height = 36, .fps = 60}, sink);
    ASSERT_TRUE(worker.has_value());
    while (true) {
      std::lock_guard lock(mutex);
      if (kept) break;
    }
  }
  EXPECT_EQ(thread, "vexa-captura-1");
  EXPECT_EQ(kept->read_rgb({0, 0, 64, 36}).size(), 64u * 36 * 3);
}

}  // namespace
}  // namespace vexa_os::windows
