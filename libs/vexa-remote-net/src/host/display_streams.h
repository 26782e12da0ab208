#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "host/display_stream.h"

namespace vexa_remote_net::host {

struct PhoneSession;

// The display streams of one session and their flow state: what the phone's stream requests do
// (open, close, mode, acknowledgement, key-frame request) and the stops at a monitor's removal and
// at the session's end. Thread: the host's; the stream threads share the flow state and controls.
class DisplayStreams {
 public:
  // `session` owns this object (through its media), so it is held weakly.
  explicit DisplayStreams(const std::shared_ptr<PhoneSession>& session);
  ~DisplayStreams();
  DisplayStreams(const DisplayStreams&) = delete;
  DisplayStreams& operator=(const DisplayStreams&) = delete;

  // Stores the request, stops a running stream of the display and starts a new one.
  void open(std::uint32_t display, std::uint16_t width, std::uint16_t height, std::uint8_t fps);
  // Stops the stream and forgets its flow entry (the stream request is the caller's).
  void close(std::uint32_t display);
  void mode(std::uint32_t display, vexa_remote::wire::ViewMode mode);
  void ack(std::uint32_t display, std::uint32_t frame);
  // The next frame goes out as a key frame; the window opens again.
  void request_key(std::uint32_t display);
  // The display is going away: as close.
  void stop(std::uint32_t display);
  void stop_all();

  [[nodiscard]] const std::shared_ptr<SessionFlow>& flow() const { return flow_; }

 private:
  void wake_all();
  std::optional<StreamHandle> take(std::uint32_t display);

  std::weak_ptr<PhoneSession> session_;
  std::shared_ptr<SessionFlow> flow_;
  std::mutex streams_mutex_;
  std::map<std::uint32_t, StreamHandle> streams_;
};

}  // namespace vexa_remote_net::host
