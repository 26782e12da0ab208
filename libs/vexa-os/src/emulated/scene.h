#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emulated/cpu_gpu.h"
#include "vexa_os/emulated/graphics.h"
#include "vexa_os/facade/types.h"

namespace vexa_os::emulated {

// What one drawn frame changed, as a duplication reports it: moves first, then dirty rectangles.
struct SceneChange {
  std::vector<facade::RectL> dirty;
  std::vector<facade::MoveRect> moves;
};

// Thread: thread-compatible (the graphics state's lock guards it).
// The picture of one emulated display, of one SceneKind. Every kind draws a barcode of the frame
// number along the bottom (32 cells, least significant bit left, white for 1), so that a receiver
// can tell which frame it shows. Standard: a still gradient under a bar that moves one step per
// refresh, a clock and a frame counter. FullMotion: a gradient that moves every frame with noise
// that changes every frame; every pixel but the barcode's changes each frame. ScrollingText: lines
// of text above a black strip that holds the barcode; each frame moves the text kScrollRows rows
// up (a move rectangle) and writes the rows that come in at the strip's top edge (dirty).
// The drawing is cheap and counted apart (Graphics::drawing_time): a compositor's work on a PC.
class Scene {
 public:
  static constexpr std::uint32_t kBarWidth = 48;
  static constexpr std::uint32_t kBarStep = 8;
  static constexpr std::uint32_t kCell = 8;        // barcode cell side
  static constexpr std::uint32_t kScrollRows = 4;  // ScrollingText: rows per frame
  static constexpr std::uint32_t kLineHeight = 16;  // ScrollingText: a line of text

  Scene(std::uint32_t width, std::uint32_t height, SceneKind kind = SceneKind::Standard);

  [[nodiscard]] const std::shared_ptr<CpuTexture>& image() const { return image_; }
  [[nodiscard]] std::uint64_t frame() const { return frame_; }
  [[nodiscard]] SceneKind kind() const { return kind_; }
  // Draws frame `n` with the clock at `clock_ms` (milliseconds of the day); answers what it
  // changed.
  SceneChange render(std::uint64_t n, std::uint32_t clock_ms);
  // Fills a rectangle with one BGRA colour (0xAARRGGBB); answers it clipped.
  facade::RectL fill(facade::RectL rect, std::uint32_t bgra);

 private:
  // The same without telling the image; render() tells it what the frame changed at the end.
  facade::RectL paint(facade::RectL rect, std::uint32_t bgra);
  void mark(facade::RectL rect);
  void paint_background(facade::RectL rect);
  facade::RectL bar_rect(std::uint64_t n) const;
  facade::RectL clip(facade::RectL r) const;
  std::vector<facade::RectL> render_standard(std::uint64_t n, std::uint32_t clock_ms);
  void draw_full_motion(std::uint64_t n);
  SceneChange render_scrolling(std::uint64_t n);
  // ScrollingText: writes screen rows [first, last) of the text of frame `n`.
  void draw_text_rows(std::uint64_t n, std::uint32_t first, std::uint32_t last);
  // The barcode of `n` in the bottom-left cells; answers its rectangle.
  facade::RectL paint_barcode(std::uint64_t n);
  // ScrollingText: the rows of text, above the barcode's strip.
  [[nodiscard]] std::uint32_t text_rows() const;

  std::uint32_t width_;
  std::uint32_t height_;
  SceneKind kind_;
  std::shared_ptr<CpuTexture> image_;
  std::uint64_t frame_ = 0;
  // FullMotion: a column's gradient level, and noise that each row reads from its own offset.
  std::vector<std::uint8_t> column_level_;
  std::vector<std::uint8_t> noise_;
};

}  // namespace vexa_os::emulated
