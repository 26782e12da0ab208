/*
 * Emulates hardware encoder enumeration and encoder transforms on libavcodec. MediaFoundation
 * holds, per adapter, the offered codecs and the test settings; enum_hardware_encoders hands out
 * an Activate carrying a copy of those settings, and each activate() builds a fresh
 * LibavTransform. The transform needs its output type and then its input type before it opens
 * libx264 or libx265, on begin-streaming or on first use. Each frame is encoded synchronously; the
 * packets and the matching events are queued for get_event_no_wait and process_output to take in
 * order.
 */
#include "vexa_os/emulated/media_foundation.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "emulated/cpu_gpu.h"
#include "emulated/handles.h"

namespace vexa_os::emulated {
namespace {

class DeviceManager final : public facade::DxgiDeviceManager {
 public:
  facade::HResult reset_device(facade::D3dDevice& device) override {
    // Only the emulation's CpuDevice is accepted; any other device is rejected as an invalid
    // argument.
    return dynamic_cast<CpuDevice*>(&device) ? 0 : facade::kEInvalidArg;
  }
};

// One encoder transform over libavcodec. Its events: a request for input after the stream starts
// and after each output is taken, and one output per frame handed in.
class LibavTransform final : public facade::EncoderTransform {
 public:
  LibavTransform(CallLog& calls, facade::VideoSubtype codec, MediaFoundation::Settings settings)
      : calls_(calls), codec_(codec), settings_(settings) {}

  void unlock_async_low_latency() override {}

  facade::HResult set_d3d_manager(facade::DxgiDeviceManager&) override {
    return step("SET_D3D_MANAGER") ? facade::kEFail : 0;
  }

  TypeResult set_output_type(const facade::MediaTypeDesc& type) override {
    if (step("SetOutputType")) return {facade::kEFail, false};
    // The output type must name this transform's codec, give nonzero size and frame rate, and
    // carry a bitrate.
    if (type.subtype != codec_ || type.width == 0 || type.height == 0 || type.fps == 0 ||
        !type.avg_bitrate) {
      return {facade::kEInvalidArg, false};
    }
    output_ = type;
    bitrate_ = *type.avg_bitrate;
    return {};
  }

  TypeResult set_input_type(const facade::MediaTypeDesc& type) override {
    if (step("SetInputType")) return {facade::kEFail, false};
    // The input type is only accepted after an output type, as NV12 of the same even size, since
    // 4:2:0 chroma halves each dimension.
    if (!output_ || type.subtype != facade::VideoSubtype::Nv12 || type.width != output_->width ||
        type.height != output_->height || type.width % 2 || type.height % 2) {
      return {facade::kEInvalidArg, false};
    }
    input_ = type;
    return {};
  }

  bool has_codec_api() override { return settings_.codec_api; }

  facade::HResult set_codec_value(facade::CodecValue key, std::uint32_t value) override {
    switch (key) {
      case facade::CodecValue::LowLatencyMode: return 0;
      case facade::CodecValue::DefaultBPictureCount: b_frames_ = value; return 0;
      case facade::CodecValue::GopSize: gop_ = value; return 0;
      // Only two rate-control modes are accepted, and neither is stored; the bitrate alone drives
      // rate control.
      case facade::CodecValue::RateControlMode: return value == facade::kRateControlLowDelayVbr || value == facade::kRateControlCbr ? 0 : facade::kEInvalidArg;
      case facade::CodecValue::MeanBitRate:
        bitrate_ = value;
        // Before the codec is open, the new bitrate is only kept for open() to use.
        if (ctx_) {
          // libx264 reconfigures its rate control when the context's rates change.
          ctx_->bit_rate = value;
          ctx_->rc_max_rate = value;
        }
        return 0;
      // The flag is consumed by the next process_input, which marks that one frame as an I-frame.
      case facade::CodecValue::ForceKeyFrame: force_key_ = value != 0; return 0;
    }
    return facade::kEInvalidArg;
  }

  std::optional<std::vector<std::uint8_t>> output_sequence_header() override {
    // This opens the codec if needed; the global-header flag set in open() puts the parameter sets
    // into extradata.
    if (open() < 0 || !ctx_->extradata || ctx_->extradata_size <= 0) return std::nullopt;
    return std::vector<std::uint8_t>(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
  }

  facade::HResult process_message(std::uint32_t message) override {
    if (step(fmt::format("message 0x{:X}", message))) return facade::kEFail;
    // Begin-streaming opens the codec; start-of-stream queues the first request for input.
    if (message == facade::kMftMessageNotifyBeginStreaming) return open();
    if (message == facade::kMftMessageNotifyStartOfStream) events_.push_back(facade::kMeTransformNeedInput);
    return 0;
  }

  facade::HResult query_event_generator() override { return step("IMFMediaEventGenerator") ? facade::kENoInterface : 0; }

  facade::HrResult<std::uint32_t> get_event_no_wait() override {
    if (events_.empty()) return std::unexpected(facade::kMfENoEventsAvailable);
    const std::uint32_t event = events_.front();
    events_.pop_front();
    return event;
  }

  facade::HrResult<facade::OutputStreamInfo> get_output_stream_info() override {
    // The hint is the size of one NV12 frame, e.g. 1920 × 1080 × 3 / 2 = 3,110,400 bytes, and 0
    // before an output type is set.
    return facade::OutputStreamInfo{0, output_ ? output_->width * output_->height * 3 / 2 : 0};
  }

  InputResult process_input(facade::Texture& nv12, std::int64_t time, std::int64_t) override {
    if (calls_.enter(Call::MftProcessInput)) return {facade::kEFail, InputResult::Step::ProcessInput};
    auto* texture = dynamic_cast<CpuTexture*>(&nv12);
    if (!texture) return {facade::kEInvalidArg, InputResult::Step::SurfaceBuffer};
    const auto desc = texture->desc();
    // The texture must match the opened codec's size exactly; no scaling happens here.
    if (open() < 0) return {facade::kEFail, InputResult::Step::ProcessInput};
    if (desc.format != facade::kFormatNv12 || static_cast<int>(desc.width) != ctx_->width ||
        static_cast<int>(desc.height) != ctx_->height) {
      return {facade::kEInvalidArg, InputResult::Step::ProcessInput};
    }
    if (codec_ == facade::VideoSubtype::Hevc) {
      // libx265 takes planar chroma only.
      if (av_frame_make_writable(frame_.get()) < 0) return {facade::kEOutOfMemory, InputResult::Step::Sample};
      for (std::uint32_t y = 0; y < desc.height; ++y) {
        std::copy_n(texture->data() + std::size_t{y} * texture->pitch(), desc.width,
                    frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0]);
      }
      // Each interleaved UV row is split into separate U and V planes, one sample per 2 × 2
      // pixels.
      for (std::uint32_t y = 0; y < desc.height / 2; ++y) {
        const std::uint8_t* uv = texture->chroma() + std::size_t{y} * texture->pitch();
        for (std::uint32_t x = 0; x < desc.width / 2; ++x) {
          frame_->data[1][y * frame_->linesize[1] + x] = uv[2 * x];
          frame_->data[2][y * frame_->linesize[2] + x] = uv[2 * x + 1];
        }
      }
    } else if (!reference_texture(*texture)) {
      return {facade::kEOutOfMemory, InputResult::Step::Sample};
    }
    frame_->pts = time;
    frame_->pict_type = force_key_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    force_key_ = false;
    const int sent = avcodec_send_frame(ctx_.get(), frame_.get());
    // For the referenced texture, the frame's own reference is dropped at once; the encoder holds
    // its own while it needs the pixels.
    if (codec_ != facade::VideoSubtype::Hevc) av_frame_unref(frame_.get());
    if (sent < 0) return {facade::kEFail, InputResult::Step::ProcessInput};
    // index counts frames from 0, before the increment.
    const std::uint64_t index = inputs_++;
    // Once more frames than output_limit have gone in, packets are still queued but no event
    // announces them, and no more input is requested; e.g. with a limit of 2 the third frame is
    // stuck.
    const bool stuck = settings_.output_limit && inputs_ > *settings_.output_limit;
    // Every packet the encoder has ready is drained, each with its own have-output event.
    while (avcodec_receive_packet(ctx_.get(), packet_.get()) == 0) {
      packets_.emplace_back(packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_.get());
      if (stuck) continue;
      // The frame numbered late_output has its output events held back; they are released just
      // before the event of the next packet produced.
      if (settings_.late_output == index) {
        ++withheld_;
        continue;
      }
      for (; withheld_ > 0; --withheld_) events_.push_back(facade::kMeTransformHaveOutput);
      events_.push_back(facade::kMeTransformHaveOutput);
    }
    if (!stuck) events_.push_back(facade::kMeTransformNeedInput);
    return {};
  }

  // The encoder reads the texture in place, as a hardware encoder reads its surface: a counted
  // reference that keeps the texture alive, so that libavcodec takes the frame without copying it.
  bool reference_texture(CpuTexture& texture) {
    // The heap shared pointer is the buffer's opaque value, so the free callback deletes it when
    // libavcodec drops its last reference, keeping the texture alive until then.
    auto* keep = new std::shared_ptr<CpuTexture>(texture.shared_from_this());
    AVBufferRef* buffer = av_buffer_create(
        texture.data(), texture.size(),
        [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<CpuTexture>*>(opaque); },
        keep, 0);
    if (!buffer) {
      // On failure no callback will ever run, so the reference is freed here.
      delete keep;
      return false;
    }
    frame_->buf[0] = buffer;
    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    // Both planes point straight into the texture, with its pitch as the stride of each.
    frame_->data[0] = texture.data();
    frame_->data[1] = texture.chroma();
    frame_->linesize[0] = frame_->linesize[1] = static_cast<int>(texture.pitch());
    return true;
  }

  facade::HrResult<std::optional<std::vector<std::uint8_t>>> process_output(
      std::optional<std::uint32_t> buffer_size) override {
    if (calls_.enter(Call::MftProcessOutput)) return std::unexpected(facade::kEFail);
    // A scripted code for this call is returned in place of output.
    if (const auto code = calls_.scripted_code(Call::MftProcessOutput)) return std::unexpected(*code);
    if (packets_.empty()) return std::unexpected(facade::kMfETransformNeedMoreInput);
    // A packet larger than the caller's buffer is refused and stays at the front of the queue.
    if (buffer_size && packets_.front().size() > *buffer_size) return std::unexpected(facade::kEInvalidArg);
    std::vector<std::uint8_t> out = std::move(packets_.front());
    packets_.pop_front();
    return std::optional<std::vector<std::uint8_t>>(std::move(out));
  }

  facade::HResult set_first_available_output_type() override { return 0; }
  // Only the context is released; a later open() builds a fresh one.
  void shutdown() override { ctx_.reset(); }

 private:
  bool step(const std::string& what) { return calls_.enter(Call::MftStep, what); }

  // Opens the codec once the types and the codec values are known.
  facade::HResult open() {
    if (ctx_) return 0;
    // Both media types must be set before the codec can be opened.
    if (!output_ || !input_) return static_cast<facade::HResult>(0xC00D6D60);  // type not set
    const bool hevc = codec_ == facade::VideoSubtype::Hevc;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec) return facade::kEFail;
    AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return facade::kEOutOfMemory;
    const std::uint32_t fps = output_->fps;
    ctx->width = static_cast<int>(output_->width);
    ctx->height = static_cast<int>(output_->height);
    // x264 takes NV12 as it arrives; for x265 process_input deinterleaves into planar 4:2:0.
    ctx->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    // Timestamps from process_input are used as 100-nanosecond ticks.
    ctx->time_base = AVRational{1, 10'000'000};
    ctx->framerate = AVRational{static_cast<int>(fps), 1};
    ctx->bit_rate = bitrate_;
    ctx->rc_max_rate = bitrate_;
    // The int field caps the buffer size at INT32_MAX bits.
    ctx->rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(bitrate_, INT32_MAX));
    // Without a set GOP size, a key frame comes every 60 seconds of frames; e.g. 60 fps gives
    // 3600.
    ctx->gop_size = static_cast<int>(gop_ ? gop_ : fps * 60);
    ctx->max_b_frames = static_cast<int>(b_frames_);
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the parameter sets become the sequence header
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", kPreset, 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
    if (hevc) {
      av_opt_set(ctx->priv_data, "x265-params", "log-level=error", 0);
    } else {
      av_opt_set(ctx->priv_data, "profile", "main", 0);
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return facade::kEFail;
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    // A failure here leaves ctx_ empty, so the next call tries to open again.
    if (!frame_ || !packet_) return facade::kEOutOfMemory;
    frame_->format = ctx->pix_fmt;
    frame_->width = ctx->width;
    frame_->height = ctx->height;
    // Only the HEVC path needs frame_ to own buffers; the H.264 path points frame_ at each texture
    // instead.
    if (hevc && av_frame_get_buffer(frame_.get(), 0) < 0) return facade::kEOutOfMemory;
    // ctx_ is only set once every step has succeeded, which is what makes open() idempotent.
    ctx_ = std::move(ctx);
    return 0;
  }

 public:
  static constexpr const char* kPreset = "ultrafast";

 private:
  CallLog& calls_;
  facade::VideoSubtype codec_;
  MediaFoundation::Settings settings_;
  std::optional<facade::MediaTypeDesc> output_;
  std::optional<facade::MediaTypeDesc> input_;
  std::uint32_t bitrate_ = 0;
  std::uint32_t gop_ = 0;
  std::uint32_t b_frames_ = 0;
  bool force_key_ = false;
  // The number of frames accepted so far.
  std::uint64_t inputs_ = 0;
  // The have-output events held back for the late_output frame.
  std::uint32_t withheld_ = 0;
  AvCodecContextPtr ctx_;
  AvFramePtr frame_;
  AvPacketPtr packet_;
  // Event codes waiting for get_event_no_wait, oldest first.
  std::deque<std::uint32_t> events_;
  // Encoded packets waiting for process_output, oldest first.
  std::deque<std::vector<std::uint8_t>> packets_;
};

class Activate final : public facade::EncoderActivate {
 public:
  Activate(CallLog& calls, facade::VideoSubtype codec, MediaFoundation::Settings settings)
      : calls_(calls), codec_(codec), settings_(settings) {}
  std::optional<std::u16string> friendly_name() override {
    return codec_ == facade::VideoSubtype::Hevc ? u"Codificador HEVC emulado (libx265)"
                                                : u"Codificador H264 emulado (libx264)";
  }
  facade::HrResult<std::unique_ptr<facade::EncoderTransform>> activate() override {
    if (calls_.enter(Call::MftActivate)) return std::unexpected(facade::kEFail);
    // Each activation creates an independent transform with its own codec state.
    return std::make_unique<LibavTransform>(calls_, codec_, settings_);
  }

 private:
  CallLog& calls_;
  facade::VideoSubtype codec_;
  // This is a copy taken at enumeration, so later setter calls do not change encoders already
  // enumerated.
  MediaFoundation::Settings settings_;
};

}  // namespace

MediaFoundation::MediaFoundation(CallLog& calls) : calls_(calls) {}

void MediaFoundation::set_encoders(facade::Luid adapter, std::set<facade::VideoSubtype> subtypes) {
  std::lock_guard lock(mutex_);
  // Codec sets are keyed by the adapter LUID's low and high parts.
  encoders_[{adapter.low_part, adapter.high_part}] = std::move(subtypes);
}

void MediaFoundation::set_codec_api(bool offered) {
  std::lock_guard lock(mutex_);
  settings_.codec_api = offered;
}

void MediaFoundation::set_output_limit(std::optional<std::uint64_t> frames) {
  std::lock_guard lock(mutex_);
  settings_.output_limit = frames;
}

void MediaFoundation::set_late_output(std::optional<std::uint64_t> index) {
  std::lock_guard lock(mutex_);
  settings_.late_output = index;
}

// Startup only limits libav logging to errors.
void MediaFoundation::mf_startup() { av_log_set_level(AV_LOG_ERROR); }

facade::HrResult<std::vector<std::unique_ptr<facade::EncoderActivate>>>
MediaFoundation::enum_hardware_encoders(facade::VideoSubtype output, facade::Luid adapter) {
  if (calls_.enter(Call::MftEnum, fmt::format("{} {:08X}:{:08X}", output == facade::VideoSubtype::Hevc ? "HEVC" : "H264",
                                              adapter.high_part, adapter.low_part))) {
    return std::unexpected(facade::kEFail);
  }
  std::lock_guard lock(mutex_);
  const auto it = encoders_.find({adapter.low_part, adapter.high_part});
  // An adapter without a set list offers every codec.
  const bool offered = it == encoders_.end() || it->second.contains(output);
  std::vector<std::unique_ptr<facade::EncoderActivate>> found;
  // NV12 is an input format, so it is never offered as an encoder output.
  if (offered && output != facade::VideoSubtype::Nv12) {
    found.push_back(std::make_unique<Activate>(calls_, output, settings_));
  }
  return found;
}

facade::HrResult<std::shared_ptr<facade::DxgiDeviceManager>>
MediaFoundation::create_dxgi_device_manager() {
  // Each call returns a new manager.
  return std::make_shared<DeviceManager>();
}

}  // namespace vexa_os::emulated
