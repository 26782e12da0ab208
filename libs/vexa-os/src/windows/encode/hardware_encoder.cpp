/*
 * Drives a Media Foundation hardware video encoder in asynchronous mode without blocking on its
 * event queue. Events are polled and counted, so input requests and ready outputs become counters,
 * and outputs are collected into a queue. encode_frame builds the transform on the frame's adapter
 * the first time and again whenever the adapter changes. It then waits within a time span for an
 * input request, hands in the NV12 surface with a timestamp in 100-ns units, waits for output, and
 * returns every queued output joined together. Key frames that carry no parameter sets get the
 * stored sequence header in front, and the time spent in each phase is logged every few seconds.
 */
#include "windows/encode/hardware_encoder.h"

#include <mutex>
#include <utility>

#include "vexa/base/log.h"
#include "windows/encode/nal_scan.h"
#include "windows/gpu_frame.h"
#include "windows/hresult_text.h"
#include "windows/wide_text.h"

namespace vexa_os::windows::encode {
namespace {

constexpr std::string_view kTarget = "vexa_os::windows::encode";
// Time allowed for each wait while a key frame is pending, as on the frames that follow a new
// transform; other frames get kSpan.
constexpr auto kKeySpan = std::chrono::seconds(1);
constexpr auto kSpan = std::chrono::milliseconds(100);
// Pause between event polls while nothing is waiting.
constexpr auto kEventPoll = std::chrono::microseconds(500);
// Lower limit of 1 MiB on the output buffer, used when the transform does not supply its own
// samples.
constexpr std::uint32_t kMinOutputBuffer = 1'048'576;

// Process-wide: only the first find_hardware_encoder call starts Media Foundation, using that
// caller's api object.
std::once_flag g_media_foundation_started;

facade::VideoSubtype subtype(Codec codec) {
  return codec == Codec::Hevc ? facade::VideoSubtype::Hevc : facade::VideoSubtype::H264;
}

double per_frame_ms(std::chrono::nanoseconds sum, std::uint32_t frames) {
  // The frame count is clamped to at least 1, so an empty window gives the total instead of
  // dividing by zero.
  return std::chrono::duration<double, std::milli>(sum).count() / std::max<std::uint32_t>(frames, 1);
}

}  // namespace

std::vector<std::unique_ptr<facade::EncoderActivate>> find_hardware_encoder(
    facade::MediaFoundationApi& media, Codec codec, facade::Luid adapter) {
  std::call_once(g_media_foundation_started, [&] { media.mf_startup(); });
  if (codec != Codec::H264 && codec != Codec::Hevc) return {};
  auto found = media.enum_hardware_encoders(subtype(codec), adapter);
  if (!found) return {};
  // Null activation objects are dropped, so callers can use every entry.
  std::erase_if(*found, [](const auto& a) { return !a; });
  return std::move(*found);
}

struct HardwareEncoder::Transform {
  // The codec's parameter sets from the transform, put in front of key frames that lack their own.
  std::vector<std::uint8_t> sequence_header;
  std::string name;
  // Compressed samples collected but not yet returned, oldest first.
  std::deque<std::vector<std::uint8_t>> output_queue;
  std::unique_ptr<facade::EncoderTransform> transform;
  std::shared_ptr<facade::DxgiDeviceManager> device_manager;
  // Whether the transform offers the codec API; forced key frames, bitrate changes and the
  // low-latency settings are applied only when it does.
  bool codec_api = false;
  facade::Luid adapter;
  // Input requests and output-ready events counted by pump_events and not yet used.
  std::uint32_t input_wanted = 0;
  std::uint32_t output_ready = 0;
};

// An fps of 0 is raised to 1, because fps divides the timestamps and durations.
HardwareEncoder::HardwareEncoder(const EncodeApi& api, Codec codec, std::uint16_t width,
                                 std::uint16_t height, std::uint8_t fps, std::uint32_t bitrate)
    : api_(api),
      codec_(codec),
      width_(width),
      height_(height),
      fps_(std::max<std::uint8_t>(fps, 1)),
      bitrate_(bitrate),
      window_start_(api.clock.now()) {}

HardwareEncoder::~HardwareEncoder() {
  if (transform_) end(*transform_);
}

// The results of the end messages are ignored, and shutdown runs in any case.
void HardwareEncoder::end(Transform& t) {
  (void)t.transform->process_message(facade::kMftMessageNotifyEndOfStream);
  (void)t.transform->process_message(facade::kMftMessageNotifyEndStreaming);
  t.transform->shutdown();
}

std::string HardwareEncoder::text(facade::HResult hr) const {
  return hresult_text(api_.graphics, hr);
}

void HardwareEncoder::set_bitrate(std::uint32_t bits_per_second) {
  // The rate is kept even when there is no transform yet, so the next start uses it for the output
  // type and the mean bit rate.
  bitrate_ = bits_per_second;
  if (transform_ && transform_->codec_api) {
    (void)transform_->transform->set_codec_value(facade::CodecValue::MeanBitRate, bitrate_);
  }
}

vexa::Result<std::unique_ptr<HardwareEncoder::Transform>> HardwareEncoder::make_transform(
    facade::D3dDevice& device, facade::Luid adapter) {
  api_.media.co_initialize_multithreaded();
  auto activates = find_hardware_encoder(api_.media, codec_, adapter);
  if (activates.empty()) return vexa::fail("sin compresor por hardware en esta tarjeta");
  // Activations are tried in order and the first that starts is used; only the last failure's
  // message is reported.
  std::string last;
  for (auto& activate : activates) {
    const auto wide = activate->friendly_name();
    const std::string name = wide ? utf16_to_utf8(*wide) : std::string();
    auto started = start(*activate, name, device, adapter);
    if (started) return started;
    last = fmt::format("{}: {}", name, started.error());
  }
  return vexa::fail("{}", last);
}

vexa::Result<std::unique_ptr<HardwareEncoder::Transform>> HardwareEncoder::start(
    facade::EncoderActivate& activate, const std::string& name, facade::D3dDevice& device,
    facade::Luid adapter) {
  auto activated = activate.activate();
  if (!activated) return vexa::fail("ActivateObject: {}", text(activated.error()));
  if (!*activated) return vexa::fail("ActivateObject: sin transformación");
  auto t = std::make_unique<Transform>();
  t->name = name;
  t->adapter = adapter;
  t->transform = std::move(*activated);
  facade::EncoderTransform& mft = *t->transform;
  // Asynchronous use is unlocked before the device manager and the media types are set.
  mft.unlock_async_low_latency();

  auto manager = api_.media.create_dxgi_device_manager();
  if (!manager) return vexa::fail("MFCreateDXGIDeviceManager: {}", text(manager.error()));
  if (!*manager) return vexa::fail("sin administrador");
  t->device_manager = std::move(*manager);
  // Binds the manager to the frame's device, so the transform can take the frame's NV12 texture
  // directly.
  if (const auto hr = t->device_manager->reset_device(device); hr < 0) {
    return vexa::fail("ResetDevice: {}", text(hr));
  }
  if (const auto hr = mft.set_d3d_manager(*t->device_manager); hr < 0) {
    return vexa::fail("SET_D3D_MANAGER: {}", text(hr));
  }
  const bool hevc = codec_ == Codec::Hevc;
  // The output type is set before the input type; a failure while the type is being built is
  // reported without the call's name.
  const auto output = mft.set_output_type(facade::MediaTypeDesc{
      .subtype = subtype(codec_),
      .avg_bitrate = bitrate_,
      .width = width_,
      .height = height_,
      .fps = fps_,
      .profile = hevc ? 1u : 77u,  // HEVC Main, H.264 Main
      .yuv_matrix = 1u,            // BT.709
      .primaries = 2u,             // BT.709
      .transfer = 7u,              // sRGB
      .nominal_range = 2u,         // 16-235
  });
  if (output.hr < 0) {
    if (output.building) return vexa::fail("{}", text(output.hr));
    return vexa::fail("SetOutputType: {}", text(output.hr));
  }
  const auto input = mft.set_input_type(facade::MediaTypeDesc{
      .subtype = facade::VideoSubtype::Nv12, .width = width_, .height = height_, .fps = fps_});
  if (input.hr < 0) {
    if (input.building) return vexa::fail("{}", text(input.hr));
    return vexa::fail("SetInputType: {}", text(input.hr));
  }
  t->codec_api = mft.has_codec_api();
  // These settings are best-effort and their results ignored; the GOP holds 60 seconds of frames
  // (1800 at 30 fps), and no B-frames are used.
  if (t->codec_api) {
    (void)mft.set_codec_value(facade::CodecValue::LowLatencyMode, 1);
    (void)mft.set_codec_value(facade::CodecValue::DefaultBPictureCount, 0);
    (void)mft.set_codec_value(facade::CodecValue::GopSize, std::uint32_t{fps_} * 60);
    // Low-delay VBR is requested first; when it is rejected, CBR is set and that result is not
    // checked.
    if (mft.set_codec_value(facade::CodecValue::RateControlMode,
                            facade::kRateControlLowDelayVbr) < 0) {
      (void)mft.set_codec_value(facade::CodecValue::RateControlMode, facade::kRateControlCbr);
    }
    (void)mft.set_codec_value(facade::CodecValue::MeanBitRate, bitrate_);
  }
  // The header is optional; without one, key frames go out exactly as the transform makes them.
  if (auto header = mft.output_sequence_header()) t->sequence_header = std::move(*header);
  // Flush, begin streaming and start of stream are sent in this order; any failure drops the
  // half-started transform without the end messages.
  if (const auto hr = mft.process_message(facade::kMftMessageCommandFlush); hr < 0) {
    return vexa::fail("FLUSH: {}", text(hr));
  }
  if (const auto hr = mft.process_message(facade::kMftMessageNotifyBeginStreaming); hr < 0) {
    return vexa::fail("BEGIN_STREAMING: {}", text(hr));
  }
  if (const auto hr = mft.process_message(facade::kMftMessageNotifyStartOfStream); hr < 0) {
    return vexa::fail("START_OF_STREAM: {}", text(hr));
  }
  // The event generator is what pump_events polls, so a transform without one is rejected.
  if (const auto hr = mft.query_event_generator(); hr < 0) {
    return vexa::fail("sin eventos (¿no es asíncrono?): {}", text(hr));
  }
  vexa::log::info(kTarget, "compresor: {} ({} {}x{} a {} cuadros/s)", t->name, to_text(codec_),
                  width_, height_, fps_);
  return t;
}

vexa::Status HardwareEncoder::pump_events(vexa::Instant deadline, bool output_only) {
  Transform& t = *transform_;
  while (true) {
    // All queued events are drained before the stop conditions are checked; events other than
    // need-input and have-output are ignored.
    auto event = t.transform->get_event_no_wait();
    if (event) {
      if (*event == facade::kMeTransformNeedInput) ++t.input_wanted;
      if (*event == facade::kMeTransformHaveOutput) ++t.output_ready;
      continue;
    }
    if (event.error() != facade::kMfENoEventsAvailable) {
      return vexa::fail("{}: {}", t.name, text(event.error()));
    }
    // While waiting for output, a pending input request is no reason to stop polling: returning
    // on it would spin without pause until the deadline.
    const bool input = !output_only && t.input_wanted > 0;
    // Reaching the deadline also returns success; callers tell a timeout apart by the counters and
    // the clock.
    if (api_.clock.now() >= deadline || input || t.output_ready > 0) return {};
    api_.clock.sleep_for(kEventPoll);
  }
}

vexa::Status HardwareEncoder::collect_output() {
  Transform& t = *transform_;
  // Each counted have-output event allows one ProcessOutput call.
  while (t.output_ready > 0) {
    --t.output_ready;
    auto info = t.transform->get_output_stream_info();
    if (!info) return vexa::fail("{}", text(info.error()));
    std::optional<std::uint32_t> buffer;
    if (!(info->flags & facade::kMftOutputProvidesSamples)) {
      // For example, a request for 4 MiB gets 4 MiB, and a request for 64 KiB gets 1 MiB.
      buffer = std::max(info->cb_size, kMinOutputBuffer);
    }
    auto out = t.transform->process_output(buffer);
    if (!out) {
      // A stream change renegotiates the output type and moves on; the event that led here is
      // spent without producing a sample.
      if (out.error() == facade::kMfETransformStreamChange) {
        if (const auto hr = t.transform->set_first_available_output_type(); hr < 0) {
          return vexa::fail("{}", text(hr));
        }
        continue;
      }
      return vexa::fail("ProcessOutput: {}", text(out.error()));
    }
    if (!*out) return vexa::fail("sin cuadro");
    t.output_queue.push_back(std::move(**out));
  }
  return {};
}

vexa::Result<bool> HardwareEncoder::wait_output(vexa::Instant deadline) {
  while (true) {
    if (auto pumped = pump_events(deadline, true); !pumped) return std::unexpected(pumped.error());
    if (auto collected = collect_output(); !collected) return std::unexpected(collected.error());
    // Returns true as soon as anything is queued, and false once the deadline passes with nothing
    // queued.
    if (!transform_->output_queue.empty()) return true;
    if (api_.clock.now() >= deadline) return false;
  }
}

vexa::Result<EncodedFrame> HardwareEncoder::encode_frame(const vexa_os::GpuFrame& frame,
                                                         bool force_key) {
  // Only frames of this platform's GPU type carry the device and the NV12 texture that the
  // transform needs.
  const auto* ours = dynamic_cast<const windows::GpuFrame*>(&frame);
  if (!ours) return vexa::fail("el cuadro no está en la tarjeta");
  const gpu::CaptureDevice& device = ours->device();
  if (!transform_ || transform_->adapter != device.adapter_luid) {
    auto made = make_transform(*device.device, device.adapter_luid);
    if (!made) return std::unexpected(made.error());
    // The old transform goes without the end-of-stream messages: its frames are of no use.
    transform_ = std::move(*made);
    // A new transform starts by asking for a key frame, which also gives it the longer span.
    key_pending_ = true;
  }
  Transform& t = *transform_;
  // Without the codec API no key frame can be forced; key_pending_ then stays set until the
  // transform emits a key frame on its own.
  if ((force_key || key_pending_) && t.codec_api) {
    (void)t.transform->set_codec_value(facade::CodecValue::ForceKeyFrame, 1);
  }
  const vexa::Instant t0 = api_.clock.now();
  const Span span = key_pending_ ? Span(kKeySpan) : Span(kSpan);

  // Outputs that arrive while waiting for an input request are collected into the queue, until a
  // request appears or the span from t0 runs out.
  if (auto pumped = pump_events(t0 + span); !pumped) return std::unexpected(pumped.error());
  while (true) {
    if (auto collected = collect_output(); !collected) return std::unexpected(collected.error());
    if (t.input_wanted > 0) break;
    if (api_.clock.now() >= t0 + span) return vexa::fail("{}: no pidió el cuadro", t.name);
    if (auto pumped = pump_events(t0 + span); !pumped) return std::unexpected(pumped.error());
  }
  const vexa::Instant tr = api_.clock.now();
  time_to_request_ += tr - t0;

  // Timestamps come from the frame count, so rounding does not build up: at 30 fps each duration
  // is 333333 units, and frame 3 starts at exactly 1000000.
  const std::int64_t duration = 10'000'000 / fps_;
  const auto time = static_cast<std::int64_t>(frame_counter_ * 10'000'000 / fps_);
  const auto input = t.transform->process_input(ours->nv12(), time, duration);
  if (input.hr < 0) {
    using Step = facade::EncoderTransform::InputResult::Step;
    if (input.step == Step::SurfaceBuffer) {
      return vexa::fail("MFCreateDXGISurfaceBuffer: {}", text(input.hr));
    }
    if (input.step == Step::Sample) return vexa::fail("{}", text(input.hr));
    return vexa::fail("ProcessInput: {}", text(input.hr));
  }
  // Only the request just used is consumed; any others stay for later frames.
  --t.input_wanted;
  ++frame_counter_;
  const vexa::Instant t1 = api_.clock.now();
  time_to_hand_in_ += t1 - tr;

  // The output wait gets its own span, counted from the hand-in and not from t0.
  auto came = wait_output(t1 + span);
  if (!came) return std::unexpected(came.error());
  if (!*came) return vexa::fail("{}: el cuadro no salió a tiempo", t.name);

  // Outputs that were late go out now, ahead of this frame's own, so the stream catches up.
  if (t.output_queue.size() > 1) {
    vexa::log::info(kTarget, "{}: {} cuadros atrasados", t.name, t.output_queue.size() - 1);
  }
  std::vector<std::uint8_t> data = std::move(t.output_queue.front());
  t.output_queue.pop_front();
  while (!t.output_queue.empty()) {
    data.insert(data.end(), t.output_queue.front().begin(), t.output_queue.front().end());
    t.output_queue.pop_front();
  }
  // The joined data is scanned as a whole, and its key flag becomes the returned frame's key flag.
  const NalScan scan = scan_nal_units(data, codec_ == Codec::Hevc);
  if (scan.key) {
    if (!scan.parameter_sets && !t.sequence_header.empty()) {
      data.insert(data.begin(), t.sequence_header.begin(), t.sequence_header.end());
    }
    // Only a real key frame clears the pending state, so the transform keeps being asked for one,
    // with the long span, until it emits one.
    key_pending_ = false;
  }
  count(t0, t1);
  return EncodedFrame{std::move(data), scan.key};
}

// Adds this frame's phases to the window: the wait for a request (t0 to tr), the hand-in (tr to
// t1) and compression (t1 to now).
void HardwareEncoder::count(vexa::Instant t0, vexa::Instant t1) {
  const vexa::Instant now = api_.clock.now();
  time_to_compress_ += now - t1;
  total_time_ += now - t0;
  ++window_frames_;
  const auto window = now - window_start_;
  // Whole seconds are truncated, so the log is written once the window reaches 5 s; then every sum
  // is reset.
  if (std::chrono::duration_cast<std::chrono::seconds>(window).count() <= 4) return;
  vexa::log::debug(kTarget,
                   "{}: {:.1f} ms por cuadro ({} cuadros): pedir {:.1f}, entregar {:.1f}, "
                   "comprimido {:.1f}",
                   transform_->name, per_frame_ms(total_time_, window_frames_), window_frames_,
                   per_frame_ms(time_to_request_, window_frames_),
                   per_frame_ms(time_to_hand_in_, window_frames_),
                   per_frame_ms(time_to_compress_, window_frames_));
  time_to_request_ = time_to_hand_in_ = time_to_compress_ = total_time_ = Span{0};
  window_frames_ = 0;
  window_start_ = now;
}

}  // namespace vexa_os::windows::encode
