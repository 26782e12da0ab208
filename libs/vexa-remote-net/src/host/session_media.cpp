#include "host/host_session_media.h"

#include "host/clipboard_pointer_tasks.h"
#include "host/flow_control.h"
#include "host/input_tasks.h"
#include "host/session.h"

namespace vexa_remote_net::host {

HostSessionMedia::HostSessionMedia(const std::shared_ptr<PhoneSession>& session)
    : session_(session),
      audio_(session->executor, session->connection, session->host->platform, session->control,
             *session->host->reaper),
      streams_(session, *session->host->reaper) {}

HostSessionMedia::~HostSessionMedia() = default;

std::vector<std::function<asio::awaitable<void>()>> HostSessionMedia::serving_tasks() {
  const auto session = session_.lock();
  if (!session) return {};
  // Each task holds a share of the session until it is aborted at the session's end.
  std::vector<std::function<asio::awaitable<void>()>> tasks;
  tasks.emplace_back([session] { return input_stream_task(session); });
  tasks.emplace_back([session] { return pointer_datagram_task(session); });
  tasks.emplace_back([session] { return clipboard_pointer_task(session); });
  // The poll task is aborted at the session's end, before the session lets go of this object, and
  // an aborted task ends at its next wait: it never calls back into a destroyed object.
  tasks.emplace_back([session, this] {
    return pointer_poll_task(session, [this](std::uint32_t display) { pointer_display(display); });
  });
  return tasks;
}

void HostSessionMedia::open_stream(std::uint32_t display, std::uint16_t width,
                                   std::uint16_t height, std::uint8_t fps) {
  streams_.open(display, width, height, fps);
}
void HostSessionMedia::close_stream(std::uint32_t display) { streams_.close(display); }
void HostSessionMedia::stream_mode(std::uint32_t display, vexa_remote::wire::ViewMode mode) {
  streams_.mode(display, mode);
}
void HostSessionMedia::frame_ack(std::uint32_t display, std::uint32_t frame) {
  streams_.ack(display, frame);
}
void HostSessionMedia::stream_request(std::uint32_t display) { streams_.request_key(display); }
asio::awaitable<void> HostSessionMedia::stop_stream(std::uint32_t display) {
  streams_.stop(display);
  co_await streams_.ended(display);
}

void HostSessionMedia::pointer_display(std::uint32_t display) {
  const auto& flow = streams_.flow();
  std::lock_guard lock(flow->mutex);
  set_pointer_display(flow->state,
                      display == 0 ? std::nullopt : std::optional<std::uint32_t>(display));
}

bool HostSessionMedia::restart_audio(bool start) { return audio_.restart(start); }

asio::awaitable<void> HostSessionMedia::stop_all() {
  audio_.stop();
  streams_.stop_all();
  co_await streams_.ended(std::nullopt);
}

std::unique_ptr<SessionMedia> make_session_media(const std::shared_ptr<PhoneSession>& session) {
  return std::make_unique<HostSessionMedia>(session);
}

}  // namespace vexa_remote_net::host
