#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "vexa_remote/wire_control.h"

// The flow state of one phone session: the bitrate budget, which follows the queueing delay that
// the phone's acknowledgements show; each display's share of it; and whether a display may send
// its next chunk now (the window of unacknowledged chunks and the pace). Pure; every time is on
// the host's monotonic microsecond clock. Thread: thread-compatible (the session's flow lock).
namespace vexa_remote_net::host {

using ViewMode = vexa_remote::wire::ViewMode;

struct InFlight {
  std::uint64_t sent_at = 0;
  std::uint32_t frame = 0;
};

struct FlowEntry {
  std::optional<std::uint64_t> last_capture;  // capture time of the last video or tiles chunk
  std::deque<InFlight> in_flight;             // sent and not yet acknowledged, oldest first
  bool pointer_here = false;
  ViewMode mode = ViewMode::Focused;
};

struct FlowLimits {
  std::uint32_t initial_bitrate = 1000000;  // bit/s
  std::uint32_t floor_bitrate = 750000;     // a decrease stops here
  std::uint32_t max_bitrate = 40000000;     // an increase stops here
  std::uint32_t max_fps = 60;               // only the low 8 bits count
};

struct FlowState {
  explicit FlowState(FlowLimits limits_in) : limits(limits_in), budget(limits_in.initial_bitrate) {}

  FlowLimits limits;
  std::optional<std::uint64_t> base_delay;
  bool window_min_set = false;
  std::uint64_t window_min = 0;
  std::map<std::uint32_t, FlowEntry> entries;
  double budget;  // bit/s
  std::uint64_t base_window_start = 0;
  double queue_delay = 0;  // µs, a running average
  std::uint64_t last_adjust = 0;
};

struct FlowWindow {
  bool may_send = false;
  std::optional<std::uint64_t> next_send;  // known only while the window has room
  bool window_full = false;
};

// Inserts a fresh entry, replacing any entry of the display.
void add_flow_entry(FlowState& flow, std::uint32_t display, ViewMode mode);
[[nodiscard]] std::uint32_t flow_share(const FlowState& flow, std::uint32_t display);
[[nodiscard]] FlowWindow flow_window(const FlowState& flow, std::uint32_t display, std::uint64_t now);
void record_sent(FlowState& flow, std::uint32_t display, std::uint32_t frame, std::uint64_t sent_at,
                 std::optional<std::uint64_t> capture);
void on_frame_ack(FlowState& flow, std::uint32_t display, std::uint32_t frame, std::uint64_t now);
void set_pointer_display(FlowState& flow, std::optional<std::uint32_t> display);

}  // namespace vexa_remote_net::host
