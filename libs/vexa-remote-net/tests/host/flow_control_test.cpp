#include "host/flow_control.h"

#include <gtest/gtest.h>

#include <array>

namespace vexa_remote_net::host {
namespace {

FlowState state_with(std::initializer_list<std::pair<std::uint32_t, ViewMode>> entries, double budget = 10000000) {
  FlowState flow(FlowLimits{});
  flow.budget = budget;
  for (const auto& [id, mode] : entries) add_flow_entry(flow, id, mode);
  return flow;
}

TEST(FlowWindow, LimitFollowsTheBaseDelayAndThePaceTheLastCapture) {
  struct Case {
    std::optional<std::uint64_t> base_delay;
    std::size_t in_flight;
    bool full;
  };
  // 60 fps: interval 16,666 µs; unknown base 20,000 → 4; 5,000 → 3; 200,000 → 8 + 2.
  for (const auto& c : std::to_array<Case>({{std::nullopt, 3, false}, {std::nullopt, 4, true}, {5000, 2, false},
                                           {5000, 3, true}, {200000, 9, false}, {200000, 10, true}})) {
    auto flow = state_with({{1, ViewMode::Focused}});
    flow.base_delay = c.base_delay;
    for (std::size_t i = 0; i < c.in_flight; ++i) record_sent(flow, 1, static_cast<std::uint32_t>(i), 0, std::nullopt);
    const auto window = flow_window(flow, 1, 1000000);
    EXPECT_EQ(window.window_full, c.full) << c.in_flight;
    EXPECT_EQ(window.may_send, !c.full) << c.in_flight;
    EXPECT_EQ(window.next_send.has_value(), !c.full);
  }

  auto flow = state_with({{1, ViewMode::Visible}});
  EXPECT_TRUE(flow_window(flow, 1, 0).may_send);
  EXPECT_EQ(flow_window(flow, 1, 0).next_send, 0U);
  record_sent(flow, 1, 1, 100, 1000000);
  const auto early = flow_window(flow, 1, 1014999);
  EXPECT_FALSE(early.may_send);
  EXPECT_EQ(early.next_send, 1015000U);
  EXPECT_TRUE(flow_window(flow, 1, 1015000).may_send);
  // A capture time before the last one counts as no time passed.
  EXPECT_FALSE(flow_window(flow, 1, 10).may_send);

  flow.entries[1].mode = ViewMode::Hidden;
  const auto hidden = flow_window(flow, 1, 5000000);
  EXPECT_FALSE(hidden.may_send);
  EXPECT_FALSE(hidden.next_send);
  EXPECT_FALSE(flow_window(flow, 2, 5000000).may_send);  // no entry
}

TEST(FlowShare, SplitsTheBudgetByWeight) {
  struct Case {
    std::pair<std::uint32_t, ViewMode> a, b;
    bool pointer_on_a;
    std::uint32_t share_a, share_b;
  };
  constexpr auto V = ViewMode::Visible, F = ViewMode::Focused, H = ViewMode::Hidden;
  for (const auto& c : std::to_array<Case>({{{1, V}, {2, V}, false, 5000000, 5000000},
                                           {{1, V}, {2, V}, true, 8000000, 2000000},
                                           {{1, F}, {2, V}, false, 8000000, 2000000},
                                           {{1, F}, {2, F}, false, 5000000, 5000000},
                                           {{1, H}, {2, V}, false, 0, 10000000}})) {
    auto flow = state_with({c.a, c.b});
    if (c.pointer_on_a) set_pointer_display(flow, 1);
    EXPECT_EQ(flow_share(flow, 1), c.share_a);
    EXPECT_EQ(flow_share(flow, 2), c.share_b);
    EXPECT_EQ(flow_share(flow, 3), 0U);
  }
  auto hidden = state_with({{1, ViewMode::Hidden}});
  EXPECT_EQ(flow_share(hidden, 1), 0U);
}

TEST(FrameAck, RemovesUpToTheAckedFrameWithWrapAndMeasuresOnlyThatOne) {
  auto flow = state_with({{1, ViewMode::Focused}});
  for (std::uint32_t frame : {5U, 6U, 7U, 8U}) record_sent(flow, 1, frame, 1000, std::nullopt);
  on_frame_ack(flow, 1, 7, 4000);
  ASSERT_EQ(flow.entries[1].in_flight.size(), 1U);
  EXPECT_EQ(flow.entries[1].in_flight.front().frame, 8U);
  EXPECT_EQ(flow.base_delay, 3000U);  // the first measure is the base: no queueing
  EXPECT_EQ(flow.queue_delay, 0.0);

  auto wrapping = state_with({{1, ViewMode::Focused}});
  record_sent(wrapping, 1, 0xFFFFFFFF, 0, std::nullopt);
  record_sent(wrapping, 1, 0, 0, std::nullopt);
  on_frame_ack(wrapping, 1, 0, 10);
  EXPECT_TRUE(wrapping.entries[1].in_flight.empty());

  // An ack for a frame no longer in flight removes the older ones, measures nothing.
  auto missing = state_with({{1, ViewMode::Focused}});
  record_sent(missing, 1, 3, 0, std::nullopt);
  record_sent(missing, 1, 9, 0, std::nullopt);
  on_frame_ack(missing, 1, 5, 300000);
  ASSERT_EQ(missing.entries[1].in_flight.size(), 1U);
  EXPECT_FALSE(missing.base_delay);
  EXPECT_GT(missing.budget, 10000000.0);  // still adjusted: no queueing delay means up

  auto no_entry = state_with({{1, ViewMode::Focused}});
  on_frame_ack(no_entry, 2, 1, 300000);
  EXPECT_EQ(no_entry.budget, 10000000.0);
  EXPECT_EQ(no_entry.last_adjust, 0U);
}

// Acks 250 ms apart with a given delay each, the frames in flight sent just before.
void ack_with_delay(FlowState& flow, std::uint64_t& now, std::uint32_t& frame, std::uint64_t delay) {
  now += 250000;
  record_sent(flow, 1, ++frame, now - delay, std::nullopt);
  on_frame_ack(flow, 1, frame, now);
}

TEST(FrameAck, BudgetStepsDownUnderQueueingToTheFloorAndBackUp) {
  FlowState flow(FlowLimits{});
  add_flow_entry(flow, 1, ViewMode::Focused);
  EXPECT_EQ(flow.budget, 1000000.0);
  std::uint64_t now = 0;
  std::uint32_t frame = 0;
  ack_with_delay(flow, now, frame, 10000);  // base delay 10 ms
  const double start = flow.budget;
  EXPECT_NEAR(start, 1000000 * 1.0194265469082735, 1e-6);

  // A jump of 20 ms of queueing: the average goes to 10 ms at once (between thresholds): held.
  ack_with_delay(flow, now, frame, 30000);
  EXPECT_EQ(flow.queue_delay, 10000.0);
  EXPECT_EQ(flow.budget, start);
  ack_with_delay(flow, now, frame, 30000);
  EXPECT_EQ(flow.queue_delay, 15000.0);
  EXPECT_NEAR(flow.budget, start * 0.85, 1e-6);
  for (int i = 0; i < 10; ++i) ack_with_delay(flow, now, frame, 30000);
  EXPECT_EQ(flow.budget, 750000.0);  // the floor, never below

  // Queueing gone: the slow average falls below 6.25 ms and the budget rises 1.94 % a step.
  double last = flow.budget;
  int rises = 0;
  for (int i = 0; i < 40; ++i) {
    ack_with_delay(flow, now, frame, 10000);
    EXPECT_GE(flow.budget, last);
    if (flow.budget > last) {
      ++rises;
      EXPECT_NEAR(flow.budget / last, 1.0194265469082735, 1e-9);
    }
    last = flow.budget;
  }
  EXPECT_GT(rises, 20);
}

TEST(FrameAck, ADecreaseNeverRaisesABudgetUnderTheFloor) {
  FlowLimits limits;
  limits.initial_bitrate = 500000;  // below the floor of 750,000
  FlowState flow(limits);
  add_flow_entry(flow, 1, ViewMode::Focused);
  flow.queue_delay = 50000;
  on_frame_ack(flow, 1, 1, 300000);
  EXPECT_EQ(flow.budget, 500000.0);
}

TEST(FrameAck, BaseDelayCanRiseAgainAfterTwoTenSecondWindows) {
  auto flow = state_with({{1, ViewMode::Focused}});
  std::uint64_t now = 1000000;
  std::uint32_t frame = 0;
  ack_with_delay(flow, now, frame, 5000);
  EXPECT_EQ(flow.base_delay, 5000U);
  // The path got slower for good: the first window still remembers 5 ms, the second does not.
  for (int i = 0; i < 41; ++i) ack_with_delay(flow, now, frame, 40000);
  EXPECT_EQ(flow.base_delay, 5000U);
  for (int i = 0; i < 41; ++i) ack_with_delay(flow, now, frame, 40000);
  EXPECT_EQ(flow.base_delay, 40000U);
}

}  // namespace
}  // namespace vexa_remote_net::host
