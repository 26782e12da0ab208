#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexa/base/clock.h"
#include "vexa_os/facade/d3d11.h"
#include "vexa_os/facade/media_foundation.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows::encode {

// What the encoder uses of Windows. Borrowed; must outlive every encoder.
struct EncodeApi {
  facade::MediaFoundationApi& media;
  facade::GraphicsApi& graphics;  // system messages
  vexa::Clock& clock;
};

// The hardware encoders of one codec on one adapter, in Media Foundation's order; empty for
// codecs other than H264 and Hevc and on any failure. Starts Media Foundation once per process.
[[nodiscard]] std::vector<std::unique_ptr<facade::EncoderActivate>> find_hardware_encoder(
    facade::MediaFoundationApi& media, Codec codec, facade::Luid adapter);

// Thread: the stream thread of one display; no lock.
// A hardware encoder transform driven in asynchronous mode by polling its events. The transform
// is made by the first frame, on that frame's adapter, and made again when the adapter changes.
class HardwareEncoder final : public VideoEncoder {
 public:
  HardwareEncoder(const EncodeApi& api, Codec codec, std::uint16_t width, std::uint16_t height,
                  std::uint8_t fps, std::uint32_t bitrate);
  ~HardwareEncoder() override;
  HardwareEncoder(const HardwareEncoder&) = delete;
  HardwareEncoder& operator=(const HardwareEncoder&) = delete;

  [[nodiscard]] Codec codec() const override { return codec_; }
  // One frame in, one output sample out. When outputs were late, every output still queued goes
  // out with this call, in order, so that the stream never stays behind.
  [[nodiscard]] vexa::Result<EncodedFrame> encode_frame(const vexa_os::GpuFrame& frame,
                                                        bool force_key) override;
  void set_bitrate(std::uint32_t bits_per_second) override;

  [[nodiscard]] std::uint8_t fps() const { return fps_; }
  [[nodiscard]] std::uint64_t frames_handed_in() const { return frame_counter_; }

 private:
  struct Transform;
  using Span = std::chrono::nanoseconds;

  [[nodiscard]] vexa::Result<std::unique_ptr<Transform>> make_transform(
      facade::D3dDevice& device, facade::Luid adapter);
  [[nodiscard]] vexa::Result<std::unique_ptr<Transform>> start(facade::EncoderActivate& activate,
                                                               const std::string& name,
                                                               facade::D3dDevice& device,
                                                               facade::Luid adapter);
  // Counts the transform's events until the deadline or until something waits: an output, or
  // (unless `output_only`) a request for input.
  [[nodiscard]] vexa::Status pump_events(vexa::Instant deadline, bool output_only = false);
  [[nodiscard]] vexa::Status collect_output();
  [[nodiscard]] vexa::Result<bool> wait_output(vexa::Instant deadline);
  void end(Transform& transform);
  void count(vexa::Instant t0, vexa::Instant t1);
  [[nodiscard]] std::string text(facade::HResult hr) const;

  EncodeApi api_;
  std::unique_ptr<Transform> transform_;
  Codec codec_;
  std::uint16_t width_;
  std::uint16_t height_;
  std::uint8_t fps_;
  std::uint32_t bitrate_;
  bool key_pending_ = true;
  std::uint64_t frame_counter_ = 0;
  Span time_to_request_{0};
  Span time_to_hand_in_{0};
  Span time_to_compress_{0};
  Span total_time_{0};
  std::uint32_t window_frames_ = 0;
  vexa::Instant window_start_;
};

}  // namespace vexa_os::windows::encode
