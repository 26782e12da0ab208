/*
 * Captures host audio, encodes it to Opus and sends it to the phone as datagrams. The capture
 * thread feeds float samples to AudioFramer, which cuts fixed frames, encodes each one and hands
 * the packets on as audio datagrams to a DatagramOutbox, which drains them on the session's
 * executor into the connection. AudioSlot starts and stops all of this: each restart bumps a
 * generation and spawns a "vexa-audio" thread that installs its capture only if that generation is
 * still current and the slot is alive. AudioFormat or AudioStopped tells the phone the outcome.
 */
#include "host/audio_stream.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <opus/opus.h>

#include "host/host_state.h"
#include "host/session.h"
#include "vexa/base/log.h"
#include "vexa_remote/wire_media.h"

namespace vexa_remote_net::host {
namespace {

namespace wire = vexa_remote::wire;
namespace hm = wire::host_message;

constexpr std::uint64_t kStatsWindowUs = 5'000'000;

// Microseconds on the steady clock, so values only compare with each other and never go backwards.
std::uint64_t monotonic_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void OpusEncoderDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

vexa::Result<OpusEncoderHandle> new_audio_encoder() {
  int error = OPUS_OK;
  // Restricted low-delay mode at the fixed audio rate and channel count; the bitrate is then set
  // to 128000 bits per second.
  OpusEncoderHandle encoder(opus_encoder_create(kAudioRate, kAudioChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
  if (error != OPUS_OK || !encoder) return vexa::fail("opus_encoder_create: {}", opus_strerror(error));
  if (const int set = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(128000)); set != OPUS_OK) {
    return vexa::fail("opus_encoder_ctl(OPUS_SET_BITRATE): {}", opus_strerror(set));
  }
  return encoder;
}

AudioFramer::AudioFramer(OpusEncoderHandle encoder, PacketOut out) : encoder_(std::move(encoder)), out_(std::move(out)) {
  pending_.reserve(kAudioFrameFloats);
}

void AudioFramer::push(std::span<const float> samples, std::uint64_t time_us) {
  // frame_time_ is the time of the first sample in pending_, so it is set only when a new frame
  // starts.
  if (pending_.empty()) frame_time_ = time_us;
  std::size_t used = 0;
  while (used < samples.size()) {
    // Takes whichever is less: what the current frame still needs, or all the samples that remain.
    const std::size_t take = std::min(kAudioFrameFloats - pending_.size(), samples.size() - used);
    pending_.insert(pending_.end(), samples.begin() + static_cast<std::ptrdiff_t>(used),
                    samples.begin() + static_cast<std::ptrdiff_t>(used + take));
    used += take;
    // A partial frame waits in pending_ for the next push.
    if (pending_.size() < kAudioFrameFloats) break;
    const opus_int32 bytes = opus_encode_float(encoder_.get(), pending_.data(), kAudioFrameSamples, packet_.data(),
                                               static_cast<opus_int32>(packet_.size()));
    // A frame that does not encode is dropped; the sequence counts encoded frames only.
    if (bytes > 0) out_(++packets_, frame_time_, std::span(packet_.data(), static_cast<std::size_t>(bytes)));
    pending_.clear();
    // The next frame starts right after the floats used so far, and dividing by 2 counts
    // interleaved pairs, e.g. 960 floats used at a rate of 48000 give 480 samples, a time 10000 µs
    // after time_us.
    frame_time_ = time_us + (used / 2) * 1'000'000 / kAudioRate;
  }
}

// Called once per packet from the capture thread: keeps the largest gap between calls and the
// packet count, and once 5 s have passed since the window began, returns a summary line and starts
// a new window at now_us; the first call only opens the window, though its packet is counted.
std::optional<std::string> AudioSendStats::handed(std::uint64_t now_us) {
  if (last_ != 0) largest_gap_ = std::max(largest_gap_, now_us - last_);
  last_ = now_us;
  ++packets_;
  if (window_start_ == 0) {
    window_start_ = now_us;
    return std::nullopt;
  }
  if (now_us - window_start_ < kStatsWindowUs) return std::nullopt;
  auto line = fmt::format("sonido: {} paquetes mandados en 5 s · hueco máx entre envíos {} ms", packets_,
                          largest_gap_ / 1000);
  largest_gap_ = 0;
  packets_ = 0;
  window_start_ = now_us;
  return line;
}

DatagramOutbox::DatagramOutbox(asio::any_io_executor executor, std::weak_ptr<Connection> connection, Handed handed)
    : executor_(std::move(executor)), connection_(std::move(connection)), handed_(std::move(handed)) {}

void DatagramOutbox::push(Bytes datagram) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    // The queue is bounded: when full, the oldest datagram is dropped and counted, so newer audio
    // takes its place.
    if (queued_.size() >= kMaxQueued) {
      queued_.pop_front();
      dropped_.fetch_add(1);
    }
    queued_.push_back(std::move(datagram));
    // Only the push that finds no drain pending posts one; later pushes wait for it until drain
    // clears the flag.
    post = !std::exchange(drain_posted_, true);
  }
  if (post) asio::post(executor_, [self = shared_from_this()] { self->drain(); });
}

// Runs on the executor: takes the whole queue under the lock and sends outside it, so pushes do
// not wait for sending. If the connection is gone, the taken datagrams are discarded and 0 is
// returned; a datagram the connection refuses is not counted, and handed_ is not called for it.
std::size_t DatagramOutbox::drain() {
  std::deque<Bytes> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(queued_);
    // Cleared together with the swap, so any push after this point posts a new drain.
    drain_posted_ = false;
  }
  const auto connection = connection_.lock();
  if (!connection) return 0;
  std::size_t handed = 0;
  for (const auto& datagram : taken) {
    if (!connection->send_datagram(datagram)) continue;
    ++handed;
    if (handed_) handed_();
  }
  return handed;
}

// What the "vexa-audio" threads and the capture's sink share with the session; nothing in it
// belongs to the host's thread but the executor it posts to.
struct AudioSlot::Shared {
  asio::any_io_executor executor;
  std::weak_ptr<Connection> connection;
  std::shared_ptr<vexa_os::HostPlatform> platform;
  std::shared_ptr<ControlQueue> control;

  // Guards worker, generation and alive; the other fields are set once in the AudioSlot
  // constructor.
  std::mutex mutex;
  std::optional<vexa::WorkerHandle> worker;
  // Raised by each restart and stop; a starter installs its capture only if the value it was given
  // is still current.
  std::uint64_t generation = 0;
  bool alive = true;
};

namespace {

// The body of "vexa-audio": makes the encoder, starts the capture and installs it when it is
// still wanted.
void audio_stream_main(const std::shared_ptr<AudioSlot::Shared>& shared, std::uint64_t generation) {
  auto encoder = new_audio_encoder();
  if (!encoder) {
    vexa::log::info(kTarget, "sin sonido: {}", encoder.error());
    shared->control->push(hm::AudioStopped{});
    return;
  }
  // Handed is left empty, so the outbox calls nothing for each sent datagram.
  auto outbox = std::make_shared<DatagramOutbox>(shared->executor, shared->connection, DatagramOutbox::Handed{});
  auto stats = std::make_shared<AudioSendStats>();  // the capture thread's
  auto framer = std::make_shared<AudioFramer>(
      std::move(*encoder),
      [outbox, stats](std::uint32_t seq, std::uint64_t time, std::span<const std::uint8_t> packet) {
        const wire::HostDatagram datagram = wire::host_datagram::Audio{seq, time, {packet.begin(), packet.end()}};
        outbox->push(wire::encode_datagram(datagram));
        // Every encoded packet counts, also one that the outbox or the connection drops.
        if (auto line = stats->handed(monotonic_us())) vexa::log::info(kTarget, "{}", *line);
      });
  // The sink runs on the capture's thread and only feeds the framer.
  auto worker = shared->platform->start_audio(
      [framer](std::span<const float> samples, std::uint64_t time) { framer->push(samples, time); });
  if (!worker) {
    vexa::log::info(kTarget, "sin sonido: {}", worker.error());
    shared->control->push(hm::AudioStopped{});
    return;
  }
  std::optional<vexa::WorkerHandle> dropped;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->generation == generation && shared->alive) {
      dropped = std::exchange(shared->worker, std::move(*worker));
      // Queued under the lock: a request or the session's end either sees this capture and stops
      // it, or has already moved the generation on.
      shared->control->push(hm::AudioFormat{wire::AudioCodec::Opus, kAudioRate, kAudioChannels, kAudioFrameSamples});
    } else {
      dropped = std::move(*worker);
    }
  }
  // Stopped outside the lock, whether it is the capture this thread made or the one it replaced.
  dropped.reset();  // stops that capture
}

}  // namespace

AudioSlot::AudioSlot(asio::any_io_executor executor, std::weak_ptr<Connection> connection,
                     std::shared_ptr<vexa_os::HostPlatform> platform, std::shared_ptr<ControlQueue> control,
                     PlatformWorker& reaper)
    : shared_(std::make_shared<Shared>()), reaper_(reaper) {
  shared_->executor = std::move(executor);
  shared_->connection = std::move(connection);
  shared_->platform = std::move(platform);
  shared_->control = std::move(control);
}

AudioSlot::~AudioSlot() { stop(); }

// Stops any running capture, then, when start is true, launches a new starter thread; returns
// false only when that thread cannot be spawned. Joining the starter is left to reaper_, so this
// call does not wait for the encoder or the capture to come up. After stop has run, alive stays
// false, so later starters drop their capture.
bool AudioSlot::restart(bool start) {
  std::optional<vexa::WorkerHandle> old;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    // Bumping the generation first makes any starter still running drop its capture instead of
    // installing it.
    generation = ++shared_->generation;
    old = std::exchange(shared_->worker, std::nullopt);
  }
  // The capture's sink never waits for this thread, so joining the capture here cannot deadlock.
  old.reset();
  if (!start) return true;
  auto thread = vexa::spawn_named("vexa-audio", [shared = shared_, generation] { audio_stream_main(shared, generation); });
  if (!thread) return false;
  // The generation tells the starter whether it is still wanted; nothing here waits for it.
  reaper_.post([starter = std::move(*thread)]() mutable { starter.join(); });
  return true;
}

// Like restart without a new start, but it also marks the slot dead so no starter installs a
// capture afterwards; the destructor calls it.
void AudioSlot::stop() {
  std::optional<vexa::WorkerHandle> old;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->generation;
    shared_->alive = false;
    old = std::exchange(shared_->worker, std::nullopt);
  }
  old.reset();
}

}  // namespace vexa_remote_net::host
