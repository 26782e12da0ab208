#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "vexa_remote/wire_control.h"

namespace vexa_remote_net::host {

struct PhoneSession;

// The parts of a desktop session that serve media and input: display streams with their flow
// control, audio, and the serving tasks (input stream, pointer datagrams, clipboard and pointer
// shapes, pointer poll). The session loop routes the phone's requests here and stops everything
// at its end. Thread: called on the host's thread.
class SessionMedia {
 public:
  virtual ~SessionMedia() = default;

  // Tasks spawned on the host's runtime at the session's start and aborted at its end.
  [[nodiscard]] virtual std::vector<std::function<asio::awaitable<void>()>> serving_tasks() = 0;

  // OpenStream, and the reopening of a stream whose display changed size.
  virtual void open_stream(std::uint32_t display, std::uint16_t width, std::uint16_t height,
                           std::uint8_t fps) = 0;
  virtual void close_stream(std::uint32_t display) = 0;
  virtual void stream_mode(std::uint32_t display, vexa_remote::wire::ViewMode mode) = 0;
  virtual void frame_ack(std::uint32_t display, std::uint32_t frame) = 0;
  virtual void stream_request(std::uint32_t display) = 0;
  // Stops the display's stream, if any (its monitor is going away); completes once it has ended.
  virtual asio::awaitable<void> stop_stream(std::uint32_t display) = 0;

  // Stops any audio; then, when `start`, starts it again. False when it could not start.
  virtual bool restart_audio(bool start) = 0;

  // The session's end: audio, then every display stream; completes once every stream has ended.
  virtual asio::awaitable<void> stop_all() = 0;
};

using SessionMediaFactory = std::function<std::unique_ptr<SessionMedia>(const std::shared_ptr<PhoneSession>&)>;

// The product's media of a session.
[[nodiscard]] std::unique_ptr<SessionMedia> make_session_media(const std::shared_ptr<PhoneSession>& session);

}  // namespace vexa_remote_net::host
