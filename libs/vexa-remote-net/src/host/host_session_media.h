#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "host/audio_stream.h"
#include "host/display_streams.h"
#include "host/session_media.h"

namespace vexa_remote_net::host {

// The host's SessionMedia: the serving tasks (input stream, pointer datagrams, clipboard and
// pointer shapes, pointer poll), the audio slot and the display streams, each a part of its own.
// Thread: the host's.
class HostSessionMedia final : public SessionMedia {
 public:
  // `session` must outlive this object (the session owns it).
  explicit HostSessionMedia(const std::shared_ptr<PhoneSession>& session);
  ~HostSessionMedia() override;

  [[nodiscard]] std::vector<std::function<asio::awaitable<void>()>> serving_tasks() override;

  void open_stream(std::uint32_t display, std::uint16_t width, std::uint16_t height, std::uint8_t fps) override;
  void close_stream(std::uint32_t display) override;
  void stream_mode(std::uint32_t display, vexa_remote::wire::ViewMode mode) override;
  void frame_ack(std::uint32_t display, std::uint32_t frame) override;
  void stream_request(std::uint32_t display) override;
  asio::awaitable<void> stop_stream(std::uint32_t display) override;

  bool restart_audio(bool start) override;

  asio::awaitable<void> stop_all() override;

 private:
  // The display that holds the pointer (0: none), for the streams' flow state.
  void pointer_display(std::uint32_t display);

  std::weak_ptr<PhoneSession> session_;
  AudioSlot audio_;
  DisplayStreams streams_;
};

// The factory the host installs for its sessions.
[[nodiscard]] std::unique_ptr<SessionMedia> make_session_media(const std::shared_ptr<PhoneSession>& session);

}  // namespace vexa_remote_net::host
