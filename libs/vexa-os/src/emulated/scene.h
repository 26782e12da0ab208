#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emulated/cpu_gpu.h"
#include "vexa_os/facade/types.h"

namespace vexa_os::emulated {

// Thread: thread-compatible (the graphics state's lock guards it).
// The picture of one emulated display: a still gradient under a bar that moves one step per
// refresh, a clock, a frame counter and a barcode of the frame number (32 cells, least significant
// bit left, white for 1) along the bottom, so that a receiver can tell which frame it shows.
class Scene {
 public:
  static constexpr std::uint32_t kBarWidth = 48;
  static constexpr std::uint32_t kBarStep = 8;
  static constexpr std::uint32_t kCell = 8;  // barcode cell side

  Scene(std::uint32_t width, std::uint32_t height);

  [[nodiscard]] const std::shared_ptr<CpuTexture>& image() const { return image_; }
  [[nodiscard]] std::uint64_t frame() const { return frame_; }
  // Draws frame `n` with the clock at `clock_ms` (milliseconds of the day); answers the
  // rectangles it changed.
  std::vector<facade::RectL> render(std::uint64_t n, std::uint32_t clock_ms);
  // Fills a rectangle with one BGRA colour (0xAARRGGBB); answers it clipped.
  facade::RectL fill(facade::RectL rect, std::uint32_t bgra);

 private:
  // The same without telling the image; render() tells it what the frame changed at the end.
  facade::RectL paint(facade::RectL rect, std::uint32_t bgra);
  void mark(facade::RectL rect);
  void paint_background(facade::RectL rect);
  facade::RectL bar_rect(std::uint64_t n) const;
  facade::RectL clip(facade::RectL r) const;

  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<CpuTexture> image_;
  std::uint64_t frame_ = 0;
};

}  // namespace vexa_os::emulated
