#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "host/display_stream.h"
#include "host/platform_worker.h"
#include "host/stream_endings.h"
#include "host/wake.h"

namespace vexa_remote_net::host {

struct PhoneSession;

// The display streams of one session and their flow state: what the phone's stream requests do
// (open, close, mode, acknowledgement, key-frame request) and the stops at a monitor's removal and
// at the session's end. A stopped stream's thread may take long to end (its capture or encoder
// stopping), so the host's thread never waits for one: the reaper joins it, and a new stream of the
// same display starts only once the old one has ended. Thread: the host's; the stream threads
// share the flow state and controls.
class DisplayStreams {
 public:
  // `session` owns this object (through its media), so it is held weakly. `reaper` must outlive
  // this object and every thread handed to it.
  DisplayStreams(const std::shared_ptr<PhoneSession>& session, PlatformWorker& reaper);
  ~DisplayStreams();
  DisplayStreams(const DisplayStreams&) = delete;
  DisplayStreams& operator=(const DisplayStreams&) = delete;

  // Stores the request, stops a running stream of the display and starts a new one once that one
  // has ended.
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

  // Completes once no stopped stream of `display` (of any display: none) is still ending.
  asio::awaitable<void> ended(std::optional<std::uint32_t> display);

  [[nodiscard]] const std::shared_ptr<SessionFlow>& flow() const { return flow_; }

 private:
  // A running stream and what its end report will name.
  struct Running {
    StreamHandle handle;
    EndReport report;
  };

  void wake_all();
  std::optional<Running> take(std::uint32_t display);
  // Stops the stream, hands its thread to the reaper and remembers it until it has ended.
  void retire(Running stream);
  void start_stream(const std::shared_ptr<PhoneSession>& session, StreamParams params);
  // A stream thread has ended (posted by that thread).
  void on_ended(const EndReport& report);

  std::weak_ptr<PhoneSession> session_;
  PlatformWorker& reaper_;
  asio::any_io_executor executor_;
  std::shared_ptr<SessionFlow> flow_;
  std::mutex streams_mutex_;
  std::map<std::uint32_t, Running> streams_;
  StreamEndings endings_;  // host's thread only
  Wake ended_wake_;
  // Tells the posted end reports whether this object still exists (both on the host's thread).
  std::shared_ptr<const bool> present_ = std::make_shared<const bool>(true);
};

}  // namespace vexa_remote_net::host
