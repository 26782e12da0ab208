/*
 * Runs one session's display streams from the host's thread. open stores the phone's request,
 * retires any running stream of that display and either starts a "vexa-monitor-{id}" thread
 * through start_stream or parks the parameters in endings_ while the old thread is still ending.
 * Each thread marks its control ended and posts on_ended back to the executor; on_ended wakes
 * ended() waiters and starts a parked stream. Stopped threads are joined on the reaper, never on
 * the host's thread. flow_ is shared with the threads and changed only under its mutex, and
 * handlers that may open a window call wake_all.
 */
#include "host/display_streams.h"

#include <utility>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "host/session.h"
#include "vexa/base/thread.h"

namespace vexa_remote_net::host {
namespace {

// Copies the host's limits in the order FlowLimits takes them: initial, floor and max bitrate,
// then max fps.
FlowLimits limits_of(const HostConfig& config) {
  return {config.initial_bitrate, config.floor_bitrate, config.max_bitrate, config.max_fps};
}

}  // namespace

// The flow clock is the host timings' stream_clock when one is set, else the system clock;
// SessionFlow keeps only a reference, so that clock must outlive the flow.
DisplayStreams::DisplayStreams(const std::shared_ptr<PhoneSession>& session, PlatformWorker& reaper)
    : session_(session),
      reaper_(reaper),
      executor_(session->executor),
      flow_(std::make_shared<SessionFlow>(limits_of(session->host->config),
                                          session->host->timings.stream_clock != nullptr
                                              ? *session->host->timings.stream_clock
                                              : vexa::SystemClock::get())),
      ended_wake_(session->executor) {}

DisplayStreams::~DisplayStreams() { stop_all(); }

// Removes the display's stream from the map under the lock and hands it over; nullopt when none is
// running.
std::optional<DisplayStreams::Running> DisplayStreams::take(std::uint32_t display) {
  std::lock_guard lock(streams_mutex_);
  const auto found = streams_.find(display);
  if (found == streams_.end()) return std::nullopt;
  Running stream = std::move(found->second);
  streams_.erase(found);
  return stream;
}

void DisplayStreams::open(std::uint32_t display, std::uint16_t width, std::uint16_t height, std::uint8_t fps) {
  const auto session = session_.lock();
  // A session already gone, or a display the platform does not list, makes the request a no-op
  // before anything is stored or stopped.
  if (!session) return;
  auto& platform = *session->host->platform;
  std::optional<vexa_os::DisplayInfo> info;
  for (auto& candidate : platform.displays()) {
    if (candidate.id == display) info = candidate;
  }
  if (!info) return;
  {
    std::lock_guard lock(session->stream_requests_mutex);
    session->stream_requests[display] = {width, height, fps};
  }
  // The old stream is stopped before the new parameters are worked out, but its thread may still
  // be ending.
  if (auto old = take(display)) retire(std::move(*old));

  const StreamSize size = stream_size(info->width, info->height, width, height);
  StreamParams params{display, static_cast<std::uint16_t>(size.width), static_cast<std::uint16_t>(size.height),
                      stream_fps(fps), stream_codecs(session->capabilities.codecs, session->host->platform->hardware_codecs())};
  endings_.drop_wait(display);
  if (params.codecs.empty()) {
    // The old stream is gone and no new one comes: its entry must not keep a share.
    {
      std::lock_guard lock(flow_->mutex);
      flow_->state.entries.erase(display);
    }
    session->host->events(host_event::Error{"el teléfono no recibe ningún códec de este computador"});
    return;
  }
  {
    std::lock_guard lock(flow_->mutex);
    auto& entries = flow_->state.entries;
    if (!entries.contains(display)) add_flow_entry(flow_->state, display, ViewMode::Focused);
    // In-flight frames of an earlier stream would keep the window full with no one left to
    // acknowledge them, so the entry starts empty; a missing entry is added as Focused.
    entries[display].in_flight.clear();
  }
  // Two captures of one display never run at once: the new stream waits for the old one's end.
  if (endings_.ending(display)) {
    // The parameters wait until on_ended sees the old stream's end report and starts them.
    endings_.wait(std::move(params));
    return;
  }
  start_stream(session, std::move(params));
}

void DisplayStreams::start_stream(const std::shared_ptr<PhoneSession>& session, StreamParams params) {
  const std::uint32_t display = params.display;
  {
    // What an ended stream of the display left in flight is no longer acknowledged by anyone.
    std::lock_guard lock(flow_->mutex);
    if (auto entry = flow_->state.entries.find(display); entry != flow_->state.entries.end()) {
      entry->second.in_flight.clear();
    }
  }
  auto control = std::make_shared<StreamControl>(std::make_shared<MediaQueue>(session->executor));
  // The end report comes from endings_ before the thread starts, so the thread's post always names
  // this stream.
  Running stream{{control, {}}, endings_.started(display, control)};
  auto thread = vexa::spawn_named(
      fmt::format("vexa-monitor-{}", display),
      // A copy of its own, not const like `session`, so that the move below takes it.
      [session = std::shared_ptr<PhoneSession>(session), flow = flow_, control, params = std::move(params),
       executor = executor_, present = std::weak_ptr<const bool>(present_), report = stream.report, this]() mutable {
        // The thread's shares of the session go with the stream, before the end is reported: the
        // session's last share is never let go here, off the host's thread.
        monitor_stream_main(std::move(session), std::move(flow), control, std::move(params));
        // ended is set under the control's lock before the end is posted, so retire, reading it
        // under the same lock, can tell a finished thread from a running one.
        control->update([&] { control->ended = true; });
        // The report runs on the host's executor; present_ expires with this object, so a report
        // arriving after destruction does nothing.
        asio::post(executor, [present, this, report] {
          if (present.lock()) on_ended(report);
        });
      });
  if (thread) {
    stream.handle.thread = std::move(*thread);
  } else {
    // A thread that could not be spawned has no end to report, so the control is marked ended at
    // once and retire will not wait for it.
    control->ended = true;
  }
  std::lock_guard lock(streams_mutex_);
  streams_[display] = std::move(stream);
}

void DisplayStreams::retire(Running stream) {
  StreamHandle& handle = stream.handle;
  // The join goes to the reaper because a stopped thread may take long to end and the host's
  // thread must not block on it.
  stop_display_stream(handle);
  if (handle.thread.joinable()) {
    reaper_.post([thread = std::move(handle.thread)]() mutable { thread.join(); });
  }
  bool ended = false;
  {
    std::lock_guard lock(handle.control->mutex);
    ended = handle.control->ended;
  }
  // Only a stream whose thread has not yet ended is remembered as ending, so a following open of
  // the display waits for it.
  if (!ended) endings_.stopping(stream.report, handle.control);
}

void DisplayStreams::on_ended(const EndReport& report) {
  if (!endings_.ended(report)) return;
  // Every ended() waiter wakes and re-checks its own condition.
  ended_wake_.notify();
  auto params = endings_.take_wait(report.display);
  // A parked open for this display starts now, provided the session still exists.
  if (!params) return;
  if (const auto session = session_.lock()) start_stream(session, std::move(*params));
}

// The loop re-checks after each wake, since a wake may come from another display's end.
asio::awaitable<void> DisplayStreams::ended(std::optional<std::uint32_t> display) {
  while (display ? endings_.ending(*display) : !endings_.empty()) co_await ended_wake_.wait();
}

void DisplayStreams::close(std::uint32_t display) {
  // The stream is retired first, then its flow entry is erased so that the other displays' shares
  // no longer count it.
  if (auto stream = take(display)) retire(std::move(*stream));
  endings_.drop_wait(display);
  std::lock_guard lock(flow_->mutex);
  flow_->state.entries.erase(display);
}

void DisplayStreams::mode(std::uint32_t display, vexa_remote::wire::ViewMode mode) {
  {
    std::lock_guard lock(flow_->mutex);
    // Unknown displays are ignored; wake_all follows because one mode change moves every display's
    // share.
    if (auto entry = flow_->state.entries.find(display); entry != flow_->state.entries.end()) entry->second.mode = mode;
  }
  wake_all();
}

void DisplayStreams::ack(std::uint32_t display, std::uint32_t frame) {
  {
    std::lock_guard lock(flow_->mutex);
    // An acknowledgement shrinks the in-flight list and may adjust the budget, so waiting threads
    // are woken.
    on_frame_ack(flow_->state, display, frame, flow_->now());
  }
  wake_all();
}

void DisplayStreams::request_key(std::uint32_t display) {
  std::shared_ptr<StreamControl> control;
  {
    std::lock_guard lock(streams_mutex_);
    if (auto found = streams_.find(display); found != streams_.end()) control = found->second.handle.control;
  }
  // The refresh flag is set under the control's lock and the thread woken; clearing in-flight then
  // lets that key frame past a full window.
  if (control) control->update([&] { control->refresh_requested = true; });
  std::lock_guard lock(flow_->mutex);
  if (auto entry = flow_->state.entries.find(display); entry != flow_->state.entries.end()) {
    entry->second.in_flight.clear();
  }
}

void DisplayStreams::stop(std::uint32_t display) { close(display); }

void DisplayStreams::stop_all() {
  std::map<std::uint32_t, Running> all;
  {
    std::lock_guard lock(streams_mutex_);
    // Swapping the map out under the lock lets retire run without holding it and leaves streams_
    // empty for later calls.
    all.swap(streams_);
  }
  for (auto& [display, stream] : all) retire(std::move(stream));
  endings_.drop_waits();
}

void DisplayStreams::wake_all() {
  std::lock_guard lock(streams_mutex_);
  for (auto& [display, stream] : streams_) stream.handle.control->changed.notify_all();
}

}  // namespace vexa_remote_net::host
