/*
 * Unique-pointer aliases whose deleters return each FFmpeg scaler, codec context, frame and packet
 * to its library free function when the owner releases it.
 */
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

// Owned FFmpeg handles of the emulated machine's GPU and encoder transform.
namespace vexa_os::emulated {

struct SwsContextDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
// avcodec_free_context, av_frame_free and av_packet_free take a pointer to the pointer and null
// it, so these deleters pass the address of their own copy.
struct AvCodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AvFrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AvPacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextDeleter>;
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameDeleter>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketDeleter>;

}  // namespace vexa_os::emulated
