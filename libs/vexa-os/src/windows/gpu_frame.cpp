/*
 * A captured frame whose BGRA and NV12 textures stay on the GPU. It keeps the capture device and
 * the frame pool alive through shared pointers, and its destructor returns its texture set to that
 * pool. read_rgb copies a region to a CPU staging texture under the device lock and converts it to
 * packed RGB.
 */
#include "windows/gpu_frame.h"

#include <utility>

namespace vexa_os::windows {

GpuFrame::GpuFrame(std::shared_ptr<const gpu::CaptureDevice> device,
                   std::shared_ptr<gpu::FramePool> pool, gpu::FrameSet set, std::uint16_t width,
                   std::uint16_t height)
    : device_(std::move(device)),
      pool_(std::move(pool)),
      set_(std::move(set)),
      width_(width),
      height_(height) {}

// The pool may keep the set for the next frame or drop it once four are spare.
GpuFrame::~GpuFrame() { pool_->give_back(std::move(set_)); }

std::vector<std::uint8_t> GpuFrame::read_rgb(Rect rect) const {
  // Always w × h × 3 bytes as the callers count on; what lies past the frame's edge is black.
  std::vector<std::uint8_t> rgb(std::size_t{rect.w} * rect.h * 3);
  // Only the clipped part is copied. For example, with a 100-wide frame and rect x = 95, w = 10, r
  // covers 5 pixels and the last 5 of each row stay zero.
  const Rect r = vexa_remote::region::clip_rect(rect, width_, height_);
  if (r.empty()) return rgb;
  facade::D3dDevice& device = *device_->device;
  // The lock is held through the copy, map and unmap, because the immediate context may be shared
  // with other threads.
  gpu::GpuLock lock(device);
  // The staging texture is only the clipped size, so the GPU copy never reads outside the frame.
  auto staging = device.create_texture_2d(facade::TextureDesc{.width = r.w,
                                                              .height = r.h,
                                                              .format = facade::kFormatB8G8R8A8Unorm,
                                                              .usage = facade::Usage::Staging,
                                                              .bind_flags = 0,
                                                              .cpu_read = true});
  // Every failure returns the zero-filled buffer, so callers always get the full size.
  if (!staging || !*staging) return rgb;
  device.copy_subresource_region(**staging, 0, 0, *set_.bgra,
                                 facade::Box{r.x, r.y, r.right(), r.bottom()});
  auto mapped = device.map_read(**staging);
  if (!mapped) return rgb;
  for (std::uint32_t j = 0; j < r.h; ++j) {
    // Rows are stepped by the mapped row_pitch, which can be larger than r.w × 4.
    const std::uint8_t* row = mapped->data + std::size_t{j} * mapped->row_pitch;
    // The output offset places the clipped block at its position inside the caller's rect, counted
    // from the rect's own origin.
    std::size_t out = ((std::size_t{r.y} - rect.y + j) * rect.w + (std::size_t{r.x} - rect.x)) * 3;
    for (std::uint32_t i = 0; i < r.w; ++i) {
      // Each BGRA texel is written as R, G, B, and its alpha byte is dropped.
      rgb[out++] = row[i * 4 + 2];
      rgb[out++] = row[i * 4 + 1];
      rgb[out++] = row[i * 4 + 0];
    }
  }
  device.unmap(**staging);
  return rgb;
}

}  // namespace vexa_os::windows
