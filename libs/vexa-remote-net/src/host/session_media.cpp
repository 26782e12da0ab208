#include "host/host_session_media.h"

#include "host/clipboard_pointer_tasks.h"
#include "host/input_tasks.h"
#include "host/session.h"

namespace vexa_remote_net::host {

HostSessionMedia::HostSessionMedia(const std::shared_ptr<PhoneSession>& session)
    : session_(session), audio_(session->executor, session->connection, session->host->platform, session->control) {}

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

// --- Display streams: not built yet. These stay no-ops until the display-stream part lands
// (display_streams.{h,cpp}); each then forwards to it. ---

void HostSessionMedia::open_stream(std::uint32_t, std::uint16_t, std::uint16_t, std::uint8_t) {}
void HostSessionMedia::close_stream(std::uint32_t) {}
void HostSessionMedia::stream_mode(std::uint32_t, vexa_remote::wire::ViewMode) {}
void HostSessionMedia::frame_ack(std::uint32_t, std::uint32_t) {}
void HostSessionMedia::stream_request(std::uint32_t) {}
void HostSessionMedia::stop_stream(std::uint32_t) {}
// The flow state's pointer display (pointer_here on that display's entry) lives with the streams.
void HostSessionMedia::pointer_display(std::uint32_t) {}

// --- Audio ---

bool HostSessionMedia::restart_audio(bool start) { return audio_.restart(start); }

void HostSessionMedia::stop_all() {
  audio_.stop();
  // The display streams stop here too, after the audio, once they exist.
}

std::unique_ptr<SessionMedia> make_session_media(const std::shared_ptr<PhoneSession>& session) {
  return std::make_unique<HostSessionMedia>(session);
}

}  // namespace vexa_remote_net::host
