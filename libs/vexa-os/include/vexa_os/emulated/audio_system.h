#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vexa/base/clock.h"
#include "vexa_os/emulated/call_log.h"
#include "vexa_os/facade/audio.h"

namespace vexa_os::emulated {

// A render endpoint: its mix format, device period and the synthetic signal it plays (a sine on
// every channel).
struct AudioEndpointSpec {
  std::u16string id;
  facade::MixFormat format;
  std::int64_t device_period = 100000;  // 100-ns units (10 ms)
  double tone_hz = 1000.0;
  double amplitude = 0.25;
};

// Thread: any (internally locked).
// The emulated audio engine. A started loopback stream delivers one packet per device period of
// the endpoint's signal, paced by the machine's clock; waits on the stream's event sleep on that
// clock until the next packet is due. The performance counter runs at 10 MHz from `qpc_base`.
// Tests change the default endpoint, remove endpoints, flag packets silent, drop the packets'
// counter positions, hold CoCreateInstance, and wait for the engine to reach a state.
class AudioSystem final : public facade::AudioApi {
 public:
  static constexpr std::uint64_t kQpcFrequency = 10'000'000;
  // The times of stream starts and default-endpoint queries kept for tests: the newest ones only,
  // since a capture asks for the default endpoint every second for as long as it runs.
  static constexpr std::size_t kKeptTimes = 4096;

  // `clock` and `calls` are borrowed and must outlive the system.
  AudioSystem(vexa::Clock& clock, CallLog& calls);
  ~AudioSystem() override;

  // The standard PC's speakers: 48 kHz stereo f32, 10 ms period, a 1 kHz tone.
  [[nodiscard]] static AudioEndpointSpec standard_speakers();

  // --- the machine's side ---
  void add_endpoint(AudioEndpointSpec spec);
  // Streams on a removed endpoint fail with AUDCLNT_E_DEVICE_INVALIDATED.
  void remove_endpoint(std::u16string_view id);
  void set_default_endpoint(std::optional<std::u16string> id);
  void set_silent(bool silent);
  void set_qpc_positions(bool given);
  void set_qpc_base(std::uint64_t ticks);
  void set_frequency_readable(bool readable);
  // While held, CoCreateInstance(MMDeviceEnumerator) waits.
  void hold_enumerator(bool held);

  // --- waiting for the engine (tests) ---
  // Blocks until `count` loopback streams have started since the system was made; answers the
  // clock's times of the newest kKeptTimes starts (all of them while fewer), oldest first.
  std::vector<vexa::Instant> wait_streams_started(std::size_t count);
  // Blocks until `count` callers wait in a held CoCreateInstance.
  void wait_held_callers(std::size_t count);
  // Blocks until every thread that joined COM left it.
  void wait_until_idle();
  // Blocks until GetDefaultAudioEndpoint was asked `count` times; answers the clock's times of
  // the newest kKeptTimes queries (all of them while fewer), oldest first.
  std::vector<vexa::Instant> wait_default_queries(std::size_t count);
  [[nodiscard]] std::size_t streams_started() const;
  [[nodiscard]] std::size_t default_queries() const;
  [[nodiscard]] std::size_t pro_audio_threads() const;

  // --- facade::AudioApi ---
  void co_initialize_multithreaded() override;
  void co_uninitialize() override;
  [[nodiscard]] std::optional<std::uint64_t> av_set_mm_thread_characteristics(
      std::u16string_view task) override;
  void av_revert_mm_thread_characteristics(std::uint64_t task) override;
  [[nodiscard]] facade::AudioResult<std::unique_ptr<facade::AudioDeviceEnumerator>>
  create_device_enumerator() override;
  [[nodiscard]] facade::AudioResult<std::unique_ptr<facade::AudioEvent>> create_event() override;
  bool wait_for_single_object(facade::AudioEvent& event, std::uint32_t milliseconds) override;
  [[nodiscard]] std::uint64_t query_performance_counter() override;
  [[nodiscard]] std::optional<std::uint64_t> query_performance_frequency() override;
  [[nodiscard]] std::optional<std::string> system_message(facade::AudioError code) override;

  // For the engine's objects.
  struct Stream;
  [[nodiscard]] facade::AudioError failure(Call call, std::string detail = {});
  [[nodiscard]] std::optional<AudioEndpointSpec> endpoint(std::u16string_view id) const;
  [[nodiscard]] facade::AudioResult<std::unique_ptr<facade::AudioEndpoint>> default_endpoint();
  void stream_started(Stream& stream);
  [[nodiscard]] facade::AudioResult<facade::CapturePacket> next_packet(Stream& stream);
  [[nodiscard]] facade::AudioResult<std::uint32_t> packet_size(Stream& stream);
  facade::AudioError release_packet(Stream& stream, std::uint32_t frames);
  [[nodiscard]] vexa::Instant epoch() const { return epoch_; }
  [[nodiscard]] vexa::Clock& clock() { return clock_; }

 private:
  // Every event counted, the newest kKeptTimes of their times kept.
  struct Times {
    void add(vexa::Instant time);
    std::deque<vexa::Instant> newest;
    std::size_t total = 0;
  };

  [[nodiscard]] std::uint64_t ticks_at(vexa::Instant instant) const;

  vexa::Clock& clock_;
  CallLog& calls_;
  const vexa::Instant epoch_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::u16string, AudioEndpointSpec, std::less<>> endpoints_;
  std::optional<std::u16string> default_;
  bool silent_ = false;
  bool qpc_positions_ = true;
  bool frequency_readable_ = true;
  std::uint64_t qpc_base_ = 0;
  bool enumerator_held_ = false;
  std::size_t held_callers_ = 0;
  std::size_t com_users_ = 0;
  std::size_t pro_audio_ = 0;
  Times stream_starts_;
  Times default_queries_;
};

}  // namespace vexa_os::emulated
