#pragma once

#include <memory>

#include "vexa_os/host_platform.h"
#include "windows/gpu/capture_device.h"
#include "windows/gpu/frame_pool.h"

namespace vexa_os::windows {

// Thread: any; immutable once handed out.
// The capture's frame: its textures stay on the GPU; the encoder finds this type with
// dynamic_cast and reads the device and the NV12 texture. Dropping it gives its set back to the
// pool of the set-up that made it.
class GpuFrame final : public vexa_os::GpuFrame {
 public:
  GpuFrame(std::shared_ptr<const gpu::CaptureDevice> device,
           std::shared_ptr<gpu::FramePool> pool, gpu::FrameSet set, std::uint16_t width,
           std::uint16_t height);
  ~GpuFrame() override;
  GpuFrame(const GpuFrame&) = delete;
  GpuFrame& operator=(const GpuFrame&) = delete;

  [[nodiscard]] std::uint16_t frame_width() const override { return width_; }
  [[nodiscard]] std::uint16_t frame_height() const override { return height_; }
  // R, G, B of the rectangle clipped to the frame: w × h × 3 bytes of the clipped rectangle, so a
  // rectangle inside the frame gets exactly its size and no call allocates more than the frame
  // holds. A failure gives that many zero bytes.
  [[nodiscard]] std::vector<std::uint8_t> read_rgb(Rect rect) const override;

  [[nodiscard]] const gpu::CaptureDevice& device() const { return *device_; }
  [[nodiscard]] facade::Texture& nv12() const { return *set_.nv12; }
  [[nodiscard]] facade::Texture& bgra() const { return *set_.bgra; }

 private:
  std::shared_ptr<const gpu::CaptureDevice> device_;
  std::shared_ptr<gpu::FramePool> pool_;
  gpu::FrameSet set_;
  std::uint16_t width_;
  std::uint16_t height_;
};

}  // namespace vexa_os::windows
