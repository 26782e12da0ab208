/*
 * Keeps one session's flow state for bitrate and pacing: each display's entry holds its view mode,
 * pointer flag, frames in flight and last capture time. record_sent appends a sent frame;
 * on_frame_ack pops frames up to the acknowledged one and feeds its round trip into the base and
 * queue delays, which move the shared budget at most every 250 ms. flow_share splits that budget
 * by weight, and flow_window bounds in-flight frames by the base delay and paces captures by the
 * low byte of max_fps.
 */
#include "host/flow_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexa_remote_net::host {
namespace {

constexpr std::uint64_t kUnknownBaseDelayUs = 20000;
constexpr std::uint64_t kMaxWindowIntervals = 8;
constexpr std::uint64_t kWindowSlack = 2;
constexpr std::uint64_t kAdjustEveryUs = 250000;
constexpr std::uint64_t kBaseWindowUs = 9999999;
constexpr double kHighQueueDelayUs = 12500;
constexpr double kLowQueueDelayUs = 6250;
constexpr double kDecrease = 0.85;
constexpr double kIncrease = 1.0194265469082735;  // the fourth root of 1.08: 8 % a second

// Hidden weighs nothing; Focused, or Visible with the pointer on it, weighs 4 against 1 for other
// Visible displays.
std::uint32_t weight(const FlowEntry& entry) {
  switch (entry.mode) {
    case ViewMode::Hidden:
      return 0;
    case ViewMode::Focused:
      return 4;
    case ViewMode::Visible:
      return entry.pointer_here ? 4 : 1;
  }
  return 0;
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::uint32_t fps_of(const FlowState& flow) { return flow.limits.max_fps & 0xFF; }

}  // namespace

void add_flow_entry(FlowState& flow, std::uint32_t display, ViewMode mode) {
  FlowEntry entry;
  entry.mode = mode;
  flow.entries.insert_or_assign(display, std::move(entry));
}

std::uint32_t flow_share(const FlowState& flow, std::uint32_t display) {
  std::uint64_t total = 0;
  for (const auto& [id, entry] : flow.entries) total += weight(entry);
  const auto found = flow.entries.find(display);
  if (found == flow.entries.end() || total == 0 || found->second.mode == ViewMode::Hidden) return 0;
  // A Focused display and a Visible one without the pointer on a 5 000 000 budget: total 5, shares
  // 4 000 000 and 1 000 000.
  const double share = weight(found->second) * flow.budget / static_cast<double>(total);
  return static_cast<std::uint32_t>(std::clamp(share, 0.0, double{std::numeric_limits<std::uint32_t>::max()}));
}

FlowWindow flow_window(const FlowState& flow, std::uint32_t display, std::uint64_t now) {
  const auto found = flow.entries.find(display);
  const FlowEntry* entry = found == flow.entries.end() ? nullptr : &found->second;
  const bool showing = entry != nullptr && entry->mode != ViewMode::Hidden;
  // A hidden or unknown display counts as 1 fps, so its interval is a full second.
  const std::uint64_t f = std::max<std::uint64_t>(showing ? fps_of(flow) : 0, 1);
  const std::uint64_t interval = 1000000 / f;
  const std::uint64_t base = flow.base_delay.value_or(kUnknownBaseDelayUs);
  // The limit is the base delay in frame intervals, rounded up and at most 8, plus 2: at 60 fps
  // the interval is 16 666 µs, and an unknown base of 20 000 µs gives 2 + 2 = 4 frames.
  const std::uint64_t limit = std::min((base + interval - 1) / interval, kMaxWindowIntervals) + kWindowSlack;
  const std::size_t in_flight = entry != nullptr ? entry->in_flight.size() : 0;

  FlowWindow window;
  window.window_full = in_flight >= limit;
  if (showing && fps_of(flow) != 0 && in_flight < limit) {
    // Pacing is 900000 / fps µs, 15 000 at 60 fps; with no last capture, may_send is true and
    // next_send stays 0.
    const std::uint64_t pace = 900000 / fps_of(flow);
    window.next_send = entry->last_capture ? *entry->last_capture + pace : 0;
    window.may_send = !entry->last_capture || since(now, *entry->last_capture) >= pace;
  }
  return window;
}

void record_sent(FlowState& flow, std::uint32_t display, std::uint32_t frame, std::uint64_t sent_at,
                 std::optional<std::uint64_t> capture) {
  const auto found = flow.entries.find(display);
  if (found == flow.entries.end()) return;
  found->second.in_flight.push_back({sent_at, frame});
  // Only a frame with a capture time moves last_capture; every sent frame still counts in flight.
  if (capture) found->second.last_capture = capture;
}

void on_frame_ack(FlowState& flow, std::uint32_t display, std::uint32_t frame, std::uint64_t now) {
  const auto found = flow.entries.find(display);
  if (found == flow.entries.end()) return;
  auto& in_flight = found->second.in_flight;
  std::optional<std::uint64_t> rtt;
  // Serial comparison pops every frame up to and including the acknowledged one, even across wrap:
  // acking 2 pops 0xFFFFFFFE since 2 - 0xFFFFFFFE is 4. Later frames stay.
  while (!in_flight.empty() && static_cast<std::uint32_t>(frame - in_flight.front().frame) < 0x7FFFFFFFu) {
    // Only an exact match yields a round trip; an ack for a frame no longer listed pops older ones
    // without a sample.
    if (in_flight.front().frame == frame) rtt = since(now, in_flight.front().sent_at);
    in_flight.pop_front();
  }
  if (rtt) {
    flow.window_min = flow.window_min_set ? std::min(flow.window_min, *rtt) : *rtt;
    flow.window_min_set = true;
    if (flow.base_delay) {
      flow.base_delay = std::min(*flow.base_delay, *rtt);
    } else {
      flow.base_delay = *rtt;
      flow.base_window_start = now;
    }
    // Once that window has passed, the base delay restarts from its minimum, so it can rise when
    // the path slows.
    if (since(now, flow.base_window_start) > kBaseWindowUs) {
      flow.window_min_set = false;
      flow.base_delay = flow.window_min;
      flow.base_window_start = now;
    }
    // The queue delay rises by half the gap and falls by a tenth of it: from 0, a sample of 20 000
    // µs gives 10 000.
    const double q = static_cast<double>(since(*rtt, *flow.base_delay));
    flow.queue_delay += (q - flow.queue_delay) * (q > flow.queue_delay ? 0.5 : 0.1);
  }
  // The budget changes at most every 250 ms, and not at all while the queue delay lies between 6
  // 250 and 12 500 µs.
  if (since(now, flow.last_adjust) < kAdjustEveryUs) return;
  flow.last_adjust = now;
  if (flow.queue_delay > kHighQueueDelayUs) {
    // Never below the floor, and never up: a budget already under the floor stays where it is.
    const double floor = std::min<double>(flow.limits.floor_bitrate, flow.budget);
    flow.budget = std::max(flow.budget * kDecrease, floor);
  } else if (flow.queue_delay < kLowQueueDelayUs) {
    flow.budget = std::min(flow.budget * kIncrease, static_cast<double>(flow.limits.max_bitrate));
  }
}

void set_pointer_display(FlowState& flow, std::optional<std::uint32_t> display) {
  // Every entry's flag is rewritten, so at most one display has the pointer; nullopt clears them
  // all.
  for (auto& [id, entry] : flow.entries) entry.pointer_here = display && *display == id;
}

}  // namespace vexa_remote_net::host
