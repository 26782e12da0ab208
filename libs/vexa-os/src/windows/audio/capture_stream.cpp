/*
 * Opens a shared loopback capture of the default render endpoint, paired with a silent render
 * stream on the same endpoint, and drives it from one thread. open builds every object in turn and
 * returns the first failure as text; the partly built stream is then dropped by the destructor.
 * run waits on the engine's event, drains every packet through take_packet into the resampler and
 * the sink, keeps the silent stream fed, logs delay statistics and once a second checks that the
 * default output is unchanged, returning a reason whenever the stream must be opened again.
 */
#include "windows/audio/capture_stream.h"

#include <algorithm>
#include <limits>

#include "vexa/base/log.h"
#include "windows/audio/audio_format.h"

namespace vexa_os::windows::audio {
namespace {

constexpr std::string_view kTarget = "vexa_os::windows::audio";
constexpr std::int64_t kOneSecond = 10'000'000;  // in 100-ns units

}  // namespace

// Opens a second, ordinary shared stream with a one-second buffer, fills the whole free buffer
// with silence before starting it, and keeps it for feed_silence.
vexa::Result<CaptureStream::SilenceRenderer> CaptureStream::start_silence_renderer(
    facade::AudioApi& api, facade::AudioEndpoint& endpoint, const facade::MixFormat& mix) {
  SilenceRenderer renderer;
  auto client = endpoint.activate_audio_client();
  if (!client) return vexa::fail("{}", system_error_text(api, client.error()));
  renderer.client = std::move(*client);
  if (const auto e = renderer.client->initialize(facade::kAudclntShareModeShared, 0, kOneSecond,
                                                 0, mix)) {
    return vexa::fail("{}", system_error_text(api, e));
  }
  auto render = renderer.client->get_render_service();
  if (!render) return vexa::fail("{}", system_error_text(api, render.error()));
  renderer.render = std::move(*render);
  auto size = renderer.client->get_buffer_size();
  if (!size) return vexa::fail("{}", system_error_text(api, size.error()));
  renderer.buffer_frames = *size;

  // From here on a failure stops the stream first.
  const auto stop_with = [&](facade::AudioError e) -> vexa::Result<SilenceRenderer> {
    renderer.client->stop();
    return vexa::fail("{}", system_error_text(api, e));
  };
  const auto padding = renderer.client->get_current_padding();
  if (!padding) return stop_with(padding.error());
  if (*padding < renderer.buffer_frames) {
    const std::uint32_t free = renderer.buffer_frames - *padding;
    if (const auto e = renderer.render->get_buffer(free)) return stop_with(e);
    if (const auto e = renderer.render->release_buffer(free, facade::kAudclntBufferFlagsSilent)) {
      return stop_with(e);
    }
  }
  if (const auto e = renderer.client->start()) return stop_with(e);
  return renderer;
}

vexa::Result<std::unique_ptr<CaptureStream>> CaptureStream::open(facade::AudioApi& api,
                                                                 vexa::Clock& clock) {
  const vexa::Instant t_open = clock.now();
  // Each member is stored as soon as it exists, so an early return lets the destructor release
  // whatever was built.
  auto stream = std::make_unique<CaptureStream>(Key(), api, clock);

  auto enumerator = api.create_device_enumerator();
  if (!enumerator) {
    return vexa::fail("MMDeviceEnumerator: {}", system_error_text(api, enumerator.error()));
  }
  stream->enumerator_ = std::move(*enumerator);
  auto endpoint = stream->enumerator_->get_default_render_endpoint();
  if (!endpoint) {
    return vexa::fail("no hay salida de sonido ({})", system_error_text(api, endpoint.error()));
  }
  const auto id = (*endpoint)->get_id();
  if (!id) return vexa::fail("{}", system_error_text(api, id.error()));
  stream->endpoint_id_ = endpoint_id_text(*id);
  auto client = (*endpoint)->activate_audio_client();
  if (!client) return vexa::fail("IAudioClient: {}", system_error_text(api, client.error()));
  stream->client_ = std::move(*client);
  const auto mix = stream->client_->get_mix_format();
  if (!mix) return vexa::fail("GetMixFormat: {}", system_error_text(api, mix.error()));
  auto format = format_from_mix(*mix);
  if (!format) return vexa::fail("{}", format.error());
  stream->format_ = *format;
  auto resampler = pcm::build_sinc_table(*format);
  if (!resampler) return vexa::fail("{}", resampler.error());
  stream->resampler_ = std::move(*resampler);
  auto event = api.create_event();
  if (!event) return vexa::fail("{}", system_error_text(api, event.error()));
  stream->event_ = std::move(*event);
  // Loopback with event callback, in the mix format, so take_packet reads exactly what format_
  // describes.
  if (const auto e = stream->client_->initialize(
          facade::kAudclntShareModeShared,
          facade::kAudclntStreamFlagsLoopback | facade::kAudclntStreamFlagsEventCallback,
          kOneSecond, 0, *mix)) {
    return vexa::fail("loopback: {}", system_error_text(api, e));
  }
  if (const auto e = stream->client_->set_event_handle(*stream->event_)) {
    return vexa::fail("{}", system_error_text(api, e));
  }
  auto capture = stream->client_->get_capture_service();
  if (!capture) return vexa::fail("{}", system_error_text(api, capture.error()));
  stream->capture_ = std::move(*capture);
  const auto period = stream->client_->get_device_period();
  // A failed period query counts as 0, which wait_time_ms raises to 2 ms.
  stream->wait_ms_ = wait_time_ms(period ? *period : 0);

  // The capture still opens without the silent stream; only the log line tells.
  auto silence = start_silence_renderer(api, **endpoint, *mix);
  if (silence) {
    stream->silence_ = std::move(*silence);
  } else {
    vexa::log::info(kTarget, "sonido: sin silencio de fondo ({})", silence.error());
  }
  if (const auto e = stream->client_->start()) {
    return vexa::fail("{}", system_error_text(api, e));
  }
  const auto opened_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t_open).count();
  vexa::log::info(kTarget, "sonido: capturando {} (abrió en {} ms)", stream->format_.debug_text(),
                  opened_ms);
  // Statistics and the output check both count from the end of the open.
  stream->restart_stats();
  stream->last_watch_ = clock.now();
  return stream;
}

// Stops the capture client only when the capture service exists, releases it, and stops the silent
// stream after the capture objects are gone.
CaptureStream::~CaptureStream() {
  if (client_ && capture_) client_->stop();
  enumerator_.reset();
  capture_.reset();
  client_.reset();
  if (silence_) {
    silence_->client->stop();
    silence_.reset();
  }
  event_.reset();
  resampler_.reset();
}

// The wait returns on the event or after wait_ms_, so the stop and output checks still run while
// nothing plays. The inner loop ends when the next packet size is 0; any error returns its text as
// a reason to reopen.
std::optional<std::string> CaptureStream::run(const AudioSink& sink, std::stop_token stop) {
  for (;;) {
    api_.wait_for_single_object(*event_, wait_ms_);
    for (;;) {
      const auto size = capture_->get_next_packet_size();
      if (!size) return system_error_text(api_, size.error());
      if (*size == 0) break;
      if (auto taken = take_packet(sink); !taken) return taken.error();
      // A sink slower than the sound never finds the buffer empty; the stop may not wait for it.
      if (stop.stop_requested()) return std::nullopt;
    }
    feed_silence();
    log_stats_when_due();
    if (clock_.now() - last_watch_ >= std::chrono::seconds(1)) {
      last_watch_ = clock_.now();
      if (!default_output_unchanged()) return std::string("cambió la salida de sonido");
    }
    if (stop.stop_requested()) return std::nullopt;
  }
}

// Resamples the packet, releases it, then hands the output to the sink, so the sink runs after the
// buffer is back with the engine.
vexa::Status CaptureStream::take_packet(const AudioSink& sink) {
  auto packet = capture_->get_buffer();
  if (!packet) return vexa::fail("{}", system_error_text(api_, packet.error()));
  const auto frequency = api_.query_performance_frequency();
  const std::uint64_t now_us =
      frequency ? qpc_to_us(api_.query_performance_counter(), *frequency) : 0;
  const std::uint64_t frames = packet->frames;
  std::uint64_t captured_us = 0;
  // The engine's position is in 100-ns units, hence / 10; without it the capture is taken as
  // ending now.
  if (packet->qpc_position) {
    captured_us = *packet->qpc_position / 10;
  } else {
    // At 48000 Hz, 480 frames last 10000 µs.
    const std::uint64_t length_us = frames * 1'000'000 / format_.rate;
    captured_us = now_us > length_us ? now_us - length_us : 0;
  }

  std::optional<pcm::Output> output;
  if ((packet->flags & facade::kAudclntBufferFlagsSilent) != 0 || packet->data.empty()) {
    output = resampler_->resample_silence(frames, captured_us);
  } else {
    // Reads no more than the packet holds, even when frames * block says more.
    const std::uint64_t length = std::min<std::uint64_t>(frames * format_.block, packet->data.size());
    output = resampler_->resample(packet->data.first(length), frames, captured_us);
  }
  if (const auto e = capture_->release_buffer(packet->frames)) {
    return vexa::fail("{}", system_error_text(api_, e));
  }
  if (output) sink(output->samples, output->time_us);

  // Delay is now minus capture time in microseconds, negative when the stamp lies ahead of the
  // clock.
  const std::int64_t delay = static_cast<std::int64_t>(now_us) - static_cast<std::int64_t>(captured_us);
  stats_.sum += delay;
  stats_.smallest = std::min(stats_.smallest, delay);
  stats_.largest = std::max(stats_.largest, delay);
  ++stats_.packets;
  stats_.frames += frames;
  return {};
}

void CaptureStream::feed_silence() {
  if (!silence_) return;
  const auto padding = silence_->client->get_current_padding();
  // Failures are ignored here; the next pass tries again.
  if (!padding || *padding >= silence_->buffer_frames) return;
  const std::uint32_t free = silence_->buffer_frames - *padding;
  if (silence_->render->get_buffer(free) != facade::kAudioOk) return;
  silence_->render->release_buffer(free, facade::kAudclntBufferFlagsSilent);
}

void CaptureStream::restart_stats() {
  // smallest and largest start at the opposite extremes so the first packet sets both.
  stats_ = Stats{.packets = 0,
                 .frames = 0,
                 .sum = 0,
                 .smallest = std::numeric_limits<std::int64_t>::max(),
                 .largest = std::numeric_limits<std::int64_t>::min(),
                 .started = clock_.now()};
}

void CaptureStream::log_stats_when_due() {
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - stats_.started);
  // Logs every five seconds or more and only after packets arrived; the last value is the mean
  // packet length in milliseconds, frames per packet over the rate.
  if (lasted < std::chrono::seconds(5) || stats_.packets == 0) return;
  const auto packets = static_cast<double>(stats_.packets);
  vexa::log::info(kTarget,
                  "sonido: se lee {:+.1f} ms desde su hora (entre {:+.1f} y {:+.1f}; negativo = "
                  "antes de sonar en el PC), en tandas de {:.1f} ms",
                  static_cast<double>(stats_.sum) / packets / 1000.0,
                  static_cast<double>(stats_.smallest) / 1000.0,
                  static_cast<double>(stats_.largest) / 1000.0,
                  static_cast<double>(stats_.frames) / packets * 1000.0 / format_.rate);
  restart_stats();
}

bool CaptureStream::default_output_unchanged() {
  auto endpoint = enumerator_->get_default_render_endpoint();
  // A failed lookup counts as a changed output, so run reopens the stream.
  if (!endpoint) return false;
  const auto id = (*endpoint)->get_id();
  return id && endpoint_id_text(*id) == endpoint_id_;
}

}  // namespace vexa_os::windows::audio
