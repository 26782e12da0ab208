#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "vexa/base/clock.h"
#include "vexa/base/result.h"
#include "vexa_os/facade/audio.h"
#include "vexa_os/host_platform.h"
#include "vexa_os/pcm.h"

namespace vexa_os::windows::audio {

// Thread: the audio thread "vexa-sonido".
// One open loopback capture of the default render endpoint, with the silence renderer that keeps
// the engine running while nothing plays, the resampler for its mix format and its statistics.
// Dropping it closes everything in order.
class CaptureStream {
 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  CaptureStream(Key, facade::AudioApi& api, vexa::Clock& clock) : api_(api), clock_(clock) {}
  // Opens the capture; the failure's text otherwise. `api` and `clock` are borrowed and must
  // outlive the stream.
  [[nodiscard]] static vexa::Result<std::unique_ptr<CaptureStream>> open(facade::AudioApi& api,
                                                                         vexa::Clock& clock);
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  [[nodiscard]] const Format& format() const { return format_; }
  [[nodiscard]] std::uint32_t wait_ms() const { return wait_ms_; }

  // Captures until the stop is requested (none) or the stream must be opened again (the
  // reason). The sink gets each packet's samples, converted, with their capture time.
  [[nodiscard]] std::optional<std::string> run(const AudioSink& sink, std::stop_token stop);

 private:
  struct SilenceRenderer {
    std::unique_ptr<facade::AudioClient> client;
    std::unique_ptr<facade::AudioRenderClient> render;
    std::uint32_t buffer_frames = 0;
  };
  struct Stats {
    std::uint64_t packets = 0;
    std::uint64_t frames = 0;
    std::int64_t sum = 0;  // delays in microseconds
    std::int64_t smallest = 0;
    std::int64_t largest = 0;
    vexa::Instant started;
  };

  [[nodiscard]] vexa::Status take_packet(const AudioSink& sink);
  void feed_silence();
  void restart_stats();
  void log_stats_when_due();
  [[nodiscard]] bool default_output_unchanged();

  static vexa::Result<SilenceRenderer> start_silence_renderer(facade::AudioApi& api,
                                                              facade::AudioEndpoint& endpoint,
                                                              const facade::MixFormat& mix);

  facade::AudioApi& api_;
  vexa::Clock& clock_;
  std::unique_ptr<facade::AudioDeviceEnumerator> enumerator_;
  std::string endpoint_id_;
  std::unique_ptr<facade::AudioClient> client_;
  std::unique_ptr<facade::AudioCaptureClient> capture_;
  std::unique_ptr<facade::AudioEvent> event_;
  std::uint32_t wait_ms_ = 0;
  Format format_;
  std::optional<pcm::Resampler> resampler_;
  std::optional<SilenceRenderer> silence_;
  Stats stats_;
  vexa::Instant last_watch_;
};

}  // namespace vexa_os::windows::audio
