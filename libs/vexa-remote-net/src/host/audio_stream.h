#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "host/platform_worker.h"
#include "vexa/base/result.h"
#include "vexa/base/thread.h"
#include "vexa_os/host_platform.h"
#include "vexa_remote_net/connection.h"

struct OpusEncoder;

namespace vexa_remote_net::host {

class ControlQueue;

inline constexpr std::uint32_t kAudioRate = 48000;
inline constexpr std::uint8_t kAudioChannels = 2;
inline constexpr std::uint16_t kAudioFrameSamples = 240;  // per channel: 5 ms
inline constexpr std::size_t kAudioFrameFloats = std::size_t{kAudioFrameSamples} * kAudioChannels;
inline constexpr std::size_t kMaxOpusPacket = 1275;

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* encoder) const;
};
using OpusEncoderHandle = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

// 48 kHz stereo, restricted low delay, 128 kbit/s; the error text names the failing call.
[[nodiscard]] vexa::Result<OpusEncoderHandle> new_audio_encoder();

// Cuts the captured samples into 5 ms frames, encodes each and hands the packet on with its
// sequence number (1 for the first, counting encoded frames only) and the capture time of its
// first sample. Thread: the capture thread's (it is destroyed after that thread ended).
class AudioFramer {
 public:
  using PacketOut = std::function<void(std::uint32_t seq, std::uint64_t time_us, std::span<const std::uint8_t>)>;
  AudioFramer(OpusEncoderHandle encoder, PacketOut out);

  // Interleaved stereo floats at 48 kHz; `time_us` is the capture time of the first.
  void push(std::span<const float> samples, std::uint64_t time_us);

  [[nodiscard]] std::size_t pending() const { return pending_.size(); }
  [[nodiscard]] std::uint64_t pending_time() const { return frame_time_; }

 private:
  OpusEncoderHandle encoder_;
  PacketOut out_;
  std::vector<float> pending_;  // never more than one frame
  std::uint64_t frame_time_ = 0;
  std::uint32_t packets_ = 0;
  std::array<std::uint8_t, kMaxOpusPacket> packet_{};
};

// The five-second statistics of the audio packets sent: every encoded packet, whether or not it
// then reaches the phone. Thread-compatible.
class AudioSendStats {
 public:
  // One packet handed on for sending at `now_us` (the monotonic microsecond clock); the line to
  // log when a window of at least 5 s has ended with it.
  [[nodiscard]] std::optional<std::string> handed(std::uint64_t now_us);

 private:
  std::uint64_t last_ = 0;
  std::uint64_t largest_gap_ = 0;
  std::uint32_t packets_ = 0;
  std::uint64_t window_start_ = 0;
};

// Datagrams from another thread to the connection on the host's thread. A push never waits: the
// host's thread takes them in a post. When that thread falls more than kMaxQueued packets behind,
// the oldest queued one is dropped, so the phone hears the newest sound and the delay stays bounded.
// Thread: push from any; drain on the host's.
class DatagramOutbox : public std::enable_shared_from_this<DatagramOutbox> {
 public:
  static constexpr std::size_t kMaxQueued = 64;  // 320 ms of audio

  using Handed = std::function<void()>;
  // `handed`, when given, runs on the host's thread for each datagram the connection took.
  DatagramOutbox(asio::any_io_executor executor, std::weak_ptr<Connection> connection, Handed handed);

  void push(Bytes datagram);
  // Host thread: gives every queued datagram to the connection; the number it took.
  std::size_t drain();
  [[nodiscard]] std::uint64_t dropped() const { return dropped_.load(); }

 private:
  asio::any_io_executor executor_;
  std::weak_ptr<Connection> connection_;  // locked on the host's thread only
  Handed handed_;
  std::mutex mutex_;
  std::deque<Bytes> queued_;
  bool drain_posted_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

// The session's audio slot: the running capture and the generation that tells a starting
// "vexa-audio" thread whether it is still wanted. Thread: the host's (the starter threads share
// only the internally locked part). A starter may hang inside the platform for seconds, so the
// host's thread never waits for one: each is joined by the host's reaper.
class AudioSlot {
 public:
  // `reaper` must outlive this slot and every starter it was handed.
  AudioSlot(asio::any_io_executor executor, std::weak_ptr<Connection> connection,
            std::shared_ptr<vexa_os::HostPlatform> platform, std::shared_ptr<ControlQueue> control,
            PlatformWorker& reaper);
  ~AudioSlot();
  AudioSlot(const AudioSlot&) = delete;
  AudioSlot& operator=(const AudioSlot&) = delete;

  // Stops the running capture; then, when `start`, starts "vexa-audio". False when that thread
  // could not be started.
  bool restart(bool start);
  // The session's end: no capture runs once this returns, and a "vexa-audio" thread still
  // starting will drop its capture.
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  PlatformWorker& reaper_;
};

}  // namespace vexa_remote_net::host
