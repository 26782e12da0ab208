#include "host/display_streams.h"

#include <utility>

#include <fmt/format.h>

#include "host/session.h"
#include "vexa/base/thread.h"

namespace vexa_remote_net::host {
namespace {

FlowLimits limits_of(const HostConfig& config) {
  return {config.initial_bitrate, config.floor_bitrate, config.max_bitrate, config.max_fps};
}

}  // namespace

DisplayStreams::DisplayStreams(const std::shared_ptr<PhoneSession>& session)
    : session_(session), flow_(std::make_shared<SessionFlow>(limits_of(session->host->config))) {}

DisplayStreams::~DisplayStreams() { stop_all(); }

std::optional<StreamHandle> DisplayStreams::take(std::uint32_t display) {
  std::lock_guard lock(streams_mutex_);
  const auto found = streams_.find(display);
  if (found == streams_.end()) return std::nullopt;
  StreamHandle handle = std::move(found->second);
  streams_.erase(found);
  return handle;
}

void DisplayStreams::open(std::uint32_t display, std::uint16_t width, std::uint16_t height, std::uint8_t fps) {
  const auto session = session_.lock();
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
  if (auto old = take(display)) stop_display_stream(*old);

  const StreamSize size = stream_size(info->width, info->height, width, height);
  StreamParams params{display, static_cast<std::uint16_t>(size.width), static_cast<std::uint16_t>(size.height),
                      stream_fps(fps), stream_codecs(session->capabilities.codecs, session->host->platform->hardware_codecs())};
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
    entries[display].in_flight.clear();
  }
  auto control = std::make_shared<StreamControl>(std::make_shared<MediaQueue>(session->executor));
  StreamHandle handle{control, {}};
  auto thread = vexa::spawn_named(fmt::format("vexa-monitor-{}", display),
                                  [session, flow = flow_, control, params = std::move(params)]() mutable {
                                    monitor_stream_main(std::move(session), std::move(flow), std::move(control),
                                                        std::move(params));
                                  });
  if (thread) handle.thread = std::move(*thread);
  std::lock_guard lock(streams_mutex_);
  streams_[display] = std::move(handle);
}

void DisplayStreams::close(std::uint32_t display) {
  if (auto handle = take(display)) stop_display_stream(*handle);
  std::lock_guard lock(flow_->mutex);
  flow_->state.entries.erase(display);
}

void DisplayStreams::mode(std::uint32_t display, vexa_remote::wire::ViewMode mode) {
  {
    std::lock_guard lock(flow_->mutex);
    if (auto entry = flow_->state.entries.find(display); entry != flow_->state.entries.end()) entry->second.mode = mode;
  }
  wake_all();
}

void DisplayStreams::ack(std::uint32_t display, std::uint32_t frame) {
  {
    std::lock_guard lock(flow_->mutex);
    on_frame_ack(flow_->state, display, frame, now_us());
  }
  wake_all();
}

void DisplayStreams::request_key(std::uint32_t display) {
  std::shared_ptr<StreamControl> control;
  {
    std::lock_guard lock(streams_mutex_);
    if (auto found = streams_.find(display); found != streams_.end()) control = found->second.control;
  }
  if (control) control->update([&] { control->refresh_requested = true; });
  std::lock_guard lock(flow_->mutex);
  if (auto entry = flow_->state.entries.find(display); entry != flow_->state.entries.end()) {
    entry->second.in_flight.clear();
  }
}

void DisplayStreams::stop(std::uint32_t display) { close(display); }

void DisplayStreams::stop_all() {
  std::map<std::uint32_t, StreamHandle> all;
  {
    std::lock_guard lock(streams_mutex_);
    all.swap(streams_);
  }
  for (auto& [display, handle] : all) stop_display_stream(handle);
}

void DisplayStreams::wake_all() {
  std::lock_guard lock(streams_mutex_);
  for (auto& [display, handle] : streams_) handle.control->changed.notify_all();
}

}  // namespace vexa_remote_net::host
