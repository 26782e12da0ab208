#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "host/flow_control.h"
#include "host/media_queue.h"
#include "vexa/base/clock.h"
#include "vexa_os/host_platform.h"
#include "vexa_remote/refine.h"
#include "vexa_remote/region.h"
#include "vexa_remote/wire_control.h"
#include "vexa_remote_net/connection.h"

// One display streamed to one phone: the thread "vexa-monitor-{id}" that captures, encodes (or
// sends PNG tiles), paces by the session's flow state and queues media chunks; its sharp-tile
// worker "vexa-nitido-{id}"; and the media send task that writes the chunks on a QUIC stream.
namespace vexa_remote_net::host {

struct PhoneSession;
using vexa_remote::region::Rect;
using vexa_remote::refine::SharpTile;

// `clock` in monotonic microseconds.
[[nodiscard]] std::uint64_t now_us(const vexa::Clock& clock);

// The session's flow state behind the flow lock, shared by the session and its stream threads,
// and the clock of every time in it (itself thread-safe, so read without the lock).
struct SessionFlow {
  SessionFlow(FlowLimits limits, const vexa::Clock& clock_in) : clock(clock_in), state(limits) {}
  [[nodiscard]] std::uint64_t now() const { return now_us(clock); }
  const vexa::Clock& clock;
  std::mutex mutex;
  FlowState state;
};

// One stream's statistics window; the stream thread alone touches it.
struct StreamStats {
  std::string last_error;       // why the last chunk that was not sent failed
  std::uint64_t window_start = 0;
  std::uint64_t total_wait = 0;  // capture to taken, µs
  std::uint64_t max_wait = 0;
  std::uint64_t total_compress = 0;  // µs
  std::uint64_t max_compress = 0;
  std::uint32_t frames = 0;
  std::uint32_t held_by_window = 0;
  std::uint32_t held_by_pace = 0;
  std::uint32_t sharp_batches = 0;
  std::uint32_t not_sent = 0;
  std::uint32_t bitrate = 0;
};

// The statistics line once 5 s have passed with a frame counted, and the window reset; none
// before (the window starts at the first call).
[[nodiscard]] std::optional<std::string> take_stream_stats_line(StreamStats& stats, std::uint32_t display,
                                                                std::uint64_t now);
// Logs that line; the connection's line follows from the host's thread, which alone touches the
// connection.
void log_stream_stats(StreamStats& stats, std::uint32_t display, std::uint64_t now, PhoneSession& session);

struct SharpBatch {
  std::vector<SharpTile> send;
  std::vector<SharpTile> keep;
  std::uint64_t requested_at = 0;
};

struct RefineRequest {
  std::vector<Rect> due_tiles;
  std::vector<SharpTile> kept;
  std::shared_ptr<const vexa_os::GpuFrame> source_frame;
  std::uint64_t budget = 0;  // bytes
  std::uint64_t requested_at = 0;
};

// What the stream thread shares with the capture sink, the sharp-tile worker and the session's
// handlers. Writers change it under `mutex`, release it, then notify `changed`.
// Thread: any (internally locked).
struct StreamControl {
  explicit StreamControl(std::shared_ptr<MediaQueue> media_in) : media(std::move(media_in)) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Rect> dirty_regions;  // merged since the stream last took a frame
  std::optional<SharpBatch> sharp_batch;
  std::shared_ptr<const vexa_os::GpuFrame> latest_frame;
  std::uint64_t captured_at = 0;
  bool pointer_visible = false;
  bool frame_ready = false;
  bool full_frame = false;
  bool refresh_requested = false;
  bool stop = false;
  bool ended = false;  // the thread has let go of its capture, worker and flow entry

  const std::shared_ptr<MediaQueue> media;  // its producer side is cancelled by a stop

  // Runs `change` under the lock, then wakes the stream thread.
  template <class Change>
  void update(Change&& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// The session's hold on one stream: its control and its thread (not joinable when the thread
// could not be started).
struct StreamHandle {
  std::shared_ptr<StreamControl> control;
  std::thread thread;
};

// Sets stop and unblocks a full media queue; the thread then ends by itself, and is joined by
// whoever takes its handle (never the host's thread).
void stop_display_stream(StreamHandle& handle);

struct StreamSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const StreamSize&, const StreamSize&) = default;
};

// The stream's size for a display of dw x dh and the phone's request: turned to the display's
// orientation, each side kept within 64..4096, scaled to fit and never above the display, even.
[[nodiscard]] StreamSize stream_size(std::uint32_t dw, std::uint32_t dh, std::uint16_t width, std::uint16_t height);
// The requested rate, at most 120, at least 1.
[[nodiscard]] std::uint8_t stream_fps(std::uint8_t rate);
// The phone's codecs in its order that the host encodes, then Tiles when the phone listed it.
[[nodiscard]] std::vector<vexa_remote::wire::Codec> stream_codecs(std::span<const vexa_remote::wire::Codec> phone,
                                                                  std::span<const vexa_os::Codec> hardware);

struct StreamParams {
  std::uint32_t display = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t fps = 1;
  std::vector<vexa_remote::wire::Codec> codecs;
};

// The body of "vexa-monitor-{id}"; returns when the stream ends. When it ends by itself (not
// stopped), it takes its display's flow entry out so that it no longer dilutes the others' shares.
void monitor_stream_main(std::shared_ptr<PhoneSession> session, std::shared_ptr<SessionFlow> flow,
                         std::shared_ptr<StreamControl> control, StreamParams params);

// The capture sink: keeps the newest frame, taken at `now`, and merges its changed regions.
void on_captured_frame(StreamControl& control, vexa_os::CapturedFrame frame, std::uint64_t now);

// A TileBatch chunk (length-framed) of PNGs of `rects`, each clipped to the frame.
[[nodiscard]] std::vector<std::uint8_t> encode_tile_batch(const vexa_os::GpuFrame& frame, std::span<const Rect> rects,
                                                          std::uint32_t number);

// Opens a unidirectional stream as soon as the phone has room for one, writes `first` and then
// every queued chunk, and finishes the stream once the queue is closed and written. A display
// stream that ended before the phone had room gets no stream; one given up otherwise is reset.
// Ends only then, or when the connection is closed or lost. Thread: the host's.
// `clock` times the trace of written frames.
asio::awaitable<void> media_send_task(std::shared_ptr<Connection> connection, std::vector<std::uint8_t> first,
                                      std::shared_ptr<MediaQueue> queue,
                                      const vexa::Clock& clock = vexa::SystemClock::get());

}  // namespace vexa_remote_net::host
