#pragma once

// The benches' reference encoder: libx264 through libavcodec in the same process, with the
// emulated encoder transform's settings, fed the same NV12 frames. Timed per frame on the calling
// thread (its CPU time and the wall clock), so no process start-up, file output or pipe is counted.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/opt.h>
}

namespace bench {

// One NV12 picture with its planes packed: luma w x h, then interleaved chroma w x h / 2.
using Nv12 = std::vector<std::uint8_t>;

struct PerFrame {
  double cpu_ms = 0;
  double wall_ms = 0;
};

inline std::string reference_settings(double bitrate, int fps) {
  return fmt::format("libx264 via libavcodec in-process: preset ultrafast, tune zerolatency, profile main, "
                     "{:.2f} Mb/s (maxrate = bufsize = bitrate), GOP {}, no B-frames, 1 thread, BT.709 limited-range tags, "
                     "parameter sets out of band, forced IDR, NV12 in, "
                     "each packet copied out into its own buffer, CPU time of its thread per frame, the first (key) frame left out",
                     bitrate / 1e6, fps * 60);
}

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One reference encoder, opened with the emulated encoder's settings at `bitrate`.
class ReferenceEncoder {
 public:
  static std::unique_ptr<ReferenceEncoder> open(int width, int height, int fps, double bitrate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return nullptr;
    std::unique_ptr<ReferenceEncoder> e(new ReferenceEncoder);
    e->ctx_.reset(avcodec_alloc_context3(codec));
    e->frame_.reset(av_frame_alloc());
    e->packet_.reset(av_packet_alloc());
    if (!e->ctx_ || !e->frame_ || !e->packet_) return nullptr;
    AVCodecContext& ctx = *e->ctx_;
    ctx.width = width;
    ctx.height = height;
    ctx.pix_fmt = AV_PIX_FMT_NV12;
    ctx.time_base = AVRational{1, fps};
    ctx.framerate = AVRational{fps, 1};
    e->set_bitrate(bitrate);
    ctx.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(ctx.bit_rate, INT32_MAX));
    ctx.gop_size = fps * 60;
    ctx.max_b_frames = 0;
    ctx.thread_count = 1;
    // The rest of the emulated encoder's set-up: colour tags, parameter sets out of band, and key
    // frames asked for being IDR frames.
    ctx.color_primaries = AVCOL_PRI_BT709;
    ctx.color_trc = AVCOL_TRC_IEC61966_2_1;
    ctx.colorspace = AVCOL_SPC_BT709;
    ctx.color_range = AVCOL_RANGE_MPEG;
    ctx.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx.priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx.priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx.priv_data, "forced-idr", "1", 0);
    av_opt_set(ctx.priv_data, "profile", "main", 0);
    if (avcodec_open2(&ctx, codec, nullptr) < 0) return nullptr;
    e->frame_->format = AV_PIX_FMT_NV12;
    e->frame_->width = width;
    e->frame_->height = height;
    return e;
  }

  // As the emulated encoder follows the host's bitrate changes: libx264 reconfigures its rate
  // control when the context's rates change.
  void set_bitrate(double bitrate) {
    const auto b = static_cast<std::int64_t>(bitrate > 0 ? bitrate : 1000000);
    ctx_->bit_rate = b;
    ctx_->rc_max_rate = b;
  }

  // Encodes one NV12 picture read in place; the encoder's cost, or nothing when it failed. The
  // picture goes in as a counted reference, as the emulated encoder hands over its texture: a frame
  // without one is copied whole by libavcodec before the encoder sees it.
  std::optional<PerFrame> encode(const std::uint8_t* luma, const std::uint8_t* chroma, int pitch) {
    av_buffer_unref(&frame_->buf[0]);
    const std::size_t size = static_cast<std::size_t>(chroma - luma) + static_cast<std::size_t>(pitch) * frame_->height / 2;
    frame_->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(luma), size, [](void*, std::uint8_t*) {}, nullptr,
                                      AV_BUFFER_FLAG_READONLY);
    if (!frame_->buf[0]) return std::nullopt;
    frame_->data[0] = const_cast<std::uint8_t*>(luma);
    frame_->data[1] = const_cast<std::uint8_t*>(chroma);
    frame_->linesize[0] = frame_->linesize[1] = pitch;
    frame_->pts = pts_++;
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (avcodec_send_frame(ctx_.get(), frame_.get()) < 0) return std::nullopt;
    while (avcodec_receive_packet(ctx_.get(), packet_.get()) == 0) {
      // Copied out into a buffer of its own, as the emulated encoder hands its output on.
      output_ = std::vector<std::uint8_t>(packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_.get());
    }
    return PerFrame{(thread_cpu_seconds() - c0) * 1000,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()};
  }

 private:
  struct Free {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
  };
  ReferenceEncoder() = default;
  std::unique_ptr<AVCodecContext, Free> ctx_;
  std::unique_ptr<AVFrame, Free> frame_;
  std::unique_ptr<AVPacket, Free> packet_;
  std::int64_t pts_ = 0;
  std::vector<std::uint8_t> output_;  // the latest packet
};

// Encodes `frames` with a fresh encoder, back to back or, `paced`, each at its due time at `fps`;
// the cost per frame of all but the first. Paced, each frame is first copied, untimed, into the
// picture the encoder reads, so that it comes warm from the cache as a frame just written by a
// capture does.
inline std::optional<PerFrame> reference_per_frame(const std::vector<Nv12>& frames, int width, int height, int fps,
                                                   double bitrate, bool paced = false) {
  auto encoder = ReferenceEncoder::open(width, height, fps, bitrate);
  if (!encoder || frames.size() < 2) return std::nullopt;
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  Nv12 picture;
  const auto start = std::chrono::steady_clock::now();
  PerFrame sum;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uint8_t* data = frames[i].data();
    if (paced) {
      std::this_thread::sleep_until(start + i * std::chrono::nanoseconds(1'000'000'000 / fps));
      picture.assign(frames[i].begin(), frames[i].end());
      data = picture.data();
    }
    const auto cost = encoder->encode(data, data + luma, width);
    if (!cost) return std::nullopt;
    if (i == 0) continue;
    sum.cpu_ms += cost->cpu_ms;
    sum.wall_ms += cost->wall_ms;
  }
  const auto n = static_cast<double>(frames.size() - 1);
  return PerFrame{sum.cpu_ms / n, sum.wall_ms / n};
}

}  // namespace bench
