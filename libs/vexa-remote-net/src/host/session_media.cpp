#include "host/session_media.h"

#include "host/display_streams.h"

namespace vexa_remote_net::host {
namespace {

// A session's media: display streams; no audio yet (an AudioRequest is answered AudioStopped).
class DesktopMedia final : public SessionMedia {
 public:
  explicit DesktopMedia(const std::shared_ptr<PhoneSession>& session) : streams_(session) {}

  std::vector<std::function<asio::awaitable<void>()>> serving_tasks() override { return {}; }
  void open_stream(std::uint32_t display, std::uint16_t width, std::uint16_t height, std::uint8_t fps) override {
    streams_.open(display, width, height, fps);
  }
  void close_stream(std::uint32_t display) override { streams_.close(display); }
  void stream_mode(std::uint32_t display, vexa_remote::wire::ViewMode mode) override { streams_.mode(display, mode); }
  void frame_ack(std::uint32_t display, std::uint32_t frame) override { streams_.ack(display, frame); }
  void stream_request(std::uint32_t display) override { streams_.request_key(display); }
  void stop_stream(std::uint32_t display) override { streams_.stop(display); }
  bool restart_audio(bool) override { return false; }
  void stop_all() override { streams_.stop_all(); }

 private:
  DisplayStreams streams_;
};

}  // namespace

std::unique_ptr<SessionMedia> make_session_media(const std::shared_ptr<PhoneSession>& session) {
  return std::make_unique<DesktopMedia>(session);
}

}  // namespace vexa_remote_net::host
