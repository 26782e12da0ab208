#include "host/recent_bytes.h"

#include <gtest/gtest.h>

namespace vexa_remote_net::host {
namespace {

constexpr std::uint64_t kWindowUs = 200000;
constexpr std::uint64_t kFrameUs = 16667;  // 60 frames a second

// A desktop that changes everywhere in every frame: frames go out for an hour and the sharp tiles
// never ask what was sent. Only the frames of the last window are held.
TEST(RecentBytes, HoldsOnlyTheWindowWhileNobodyAsks) {
  RecentBytes sent(kWindowUs);
  const std::uint64_t start = 5000000;
  const std::uint64_t frames = 60 * 3600;
  for (std::uint64_t i = 0; i < frames; ++i) {
    sent.add(start + i * kFrameUs, 1000 + i % 7);
    ASSERT_LE(sent.held(), kWindowUs / kFrameUs + 1) << "frame " << i;
  }
}

// What the sharp tiles are told: the frames sent less than a window before now.
TEST(RecentBytes, SumsTheFramesWithinTheWindowBeforeNow) {
  struct Case {
    std::uint64_t now;
    std::uint64_t expected;
  };
  for (const auto& c : {Case{100000, 111}, Case{300000, 110}, Case{349999, 110}, Case{350000, 100},
                        Case{450000, 0}}) {
    RecentBytes sent(kWindowUs);
    sent.add(100000, 1);
    sent.add(150000, 10);
    sent.add(250000, 100);
    EXPECT_EQ(sent.within(c.now), c.expected) << c.now;
  }
}

}  // namespace
}  // namespace vexa_remote_net::host
