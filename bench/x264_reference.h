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
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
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
                     "{:.2f} Mb/s (maxrate = bufsize = bitrate), GOP {}, no B-frames, 1 thread, NV12 in, "
                     "packets thrown away, CPU time of its thread per frame, the first (key) frame left out",
                     bitrate / 1e6, fps * 60);
}

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Encodes `frames` with a fresh encoder; the cost per frame of all but the first.
inline std::optional<PerFrame> reference_per_frame(const std::vector<Nv12>& frames, int width, int height, int fps,
                                                   double bitrate) {
  struct Free {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    void operator()(AVFrame* f) const { av_frame_free(&f); }
    void operator()(AVPacket* p) const { av_packet_free(&p); }
  };
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec || frames.size() < 2) return std::nullopt;
  std::unique_ptr<AVCodecContext, Free> ctx(avcodec_alloc_context3(codec));
  std::unique_ptr<AVFrame, Free> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, Free> packet(av_packet_alloc());
  if (!ctx || !frame || !packet) return std::nullopt;
  const auto b = static_cast<std::int64_t>(bitrate > 0 ? bitrate : 1000000);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_NV12;
  ctx->time_base = AVRational{1, fps};
  ctx->framerate = AVRational{fps, 1};
  ctx->bit_rate = b;
  ctx->rc_max_rate = b;
  ctx->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(b, INT32_MAX));
  ctx->gop_size = fps * 60;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "profile", "main", 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return std::nullopt;
  frame->format = AV_PIX_FMT_NV12;
  frame->width = width;
  frame->height = height;
  PerFrame sum;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto* data = const_cast<std::uint8_t*>(frames[i].data());
    frame->data[0] = data;
    frame->data[1] = data + static_cast<std::size_t>(width) * height;
    frame->linesize[0] = frame->linesize[1] = width;
    frame->pts = static_cast<std::int64_t>(i);
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0) return std::nullopt;
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) av_packet_unref(packet.get());
    if (i == 0) continue;
    sum.cpu_ms += (thread_cpu_seconds() - c0) * 1000;
    sum.wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto n = static_cast<double>(frames.size() - 1);
  return PerFrame{sum.cpu_ms / n, sum.wall_ms / n};
}

}  // namespace bench
