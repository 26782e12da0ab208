#include "emulated/scene.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

namespace vexa_os::emulated {
namespace {

// 3×5 digits, then ':' '.' '#', one row per entry, most significant bit left.
constexpr std::array<std::array<std::uint8_t, 5>, 13> kGlyphs{{
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
    {0, 2, 0, 2, 0}, {0, 0, 0, 0, 2}, {5, 7, 5, 7, 5},
}};
constexpr std::uint32_t kScale = 3;  // glyph pixel size
constexpr std::uint32_t kTextX = 16;
constexpr std::uint32_t kTextY = 16;
constexpr std::size_t kTextChars = 24;

int glyph_index(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == ':') return 10;
  if (c == '.') return 11;
  if (c == '#') return 12;
  return -1;
}

void put(CpuTexture& t, std::uint32_t x, std::uint32_t y, std::uint32_t bgra) {
  std::uint8_t* p = t.pixel(x, y);
  p[0] = bgra & 0xFF;
  p[1] = (bgra >> 8) & 0xFF;
  p[2] = (bgra >> 16) & 0xFF;
  p[3] = bgra >> 24;
}

}  // namespace

Scene::Scene(std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      image_(std::make_shared<CpuTexture>(facade::TextureDesc{
          .width = width,
          .height = height,
          .format = facade::kFormatB8G8R8A8Unorm,
          .usage = facade::Usage::Default,
          .bind_flags = facade::kBindShaderResource | facade::kBindRenderTarget})) {
  paint_background({0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
  image_->changed_all();
}

void Scene::mark(facade::RectL r) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  image_->changed({static_cast<std::uint32_t>(r.left), static_cast<std::uint32_t>(r.top),
                   static_cast<std::uint32_t>(r.right), static_cast<std::uint32_t>(r.bottom)});
}

facade::RectL Scene::clip(facade::RectL r) const {
  const auto w = static_cast<std::int32_t>(width_);
  const auto h = static_cast<std::int32_t>(height_);
  r.left = std::clamp(r.left, 0, w);
  r.right = std::clamp(r.right, r.left, w);
  r.top = std::clamp(r.top, 0, h);
  r.bottom = std::clamp(r.bottom, r.top, h);
  return r;
}

void Scene::paint_background(facade::RectL rect) {
  rect = clip(rect);
  for (std::int32_t y = rect.top; y < rect.bottom; ++y) {
    for (std::int32_t x = rect.left; x < rect.right; ++x) {
      const auto u = static_cast<std::uint32_t>(x) * 255 / std::max(width_, 1u);
      const auto v = static_cast<std::uint32_t>(y) * 255 / std::max(height_, 1u);
      put(*image_, x, y, 0xFF000000u | (u << 16) | (v << 8) | 0x60);
    }
  }
}

facade::RectL Scene::bar_rect(std::uint64_t n) const {
  const std::uint64_t travel = width_ > kBarWidth ? width_ - kBarWidth : 1;
  const auto x = static_cast<std::int32_t>((n * kBarStep) % travel);
  return clip({x, 0, x + static_cast<std::int32_t>(kBarWidth), static_cast<std::int32_t>(height_)});
}

facade::RectL Scene::fill(facade::RectL rect, std::uint32_t bgra) {
  rect = paint(rect, bgra);
  mark(rect);
  return rect;
}

facade::RectL Scene::paint(facade::RectL rect, std::uint32_t bgra) {
  rect = clip(rect);
  for (std::int32_t y = rect.top; y < rect.bottom; ++y) {
    for (std::int32_t x = rect.left; x < rect.right; ++x) put(*image_, x, y, bgra);
  }
  return rect;
}

std::vector<facade::RectL> Scene::render(std::uint64_t n, std::uint32_t clock_ms) {
  std::vector<facade::RectL> changed;
  const facade::RectL old_bar = bar_rect(frame_);
  const facade::RectL new_bar = bar_rect(n);
  paint_background(old_bar);
  const std::uint32_t hue = static_cast<std::uint32_t>(n * 37) & 0xFF;
  paint(new_bar, 0xFF000000u | (hue << 16) | ((255 - hue) << 8) | 0xC0);
  changed.push_back(old_bar);
  if (new_bar != old_bar) changed.push_back(new_bar);

  const std::string text = fmt::format("{:02}:{:02}:{:02}.{:03} #{}", clock_ms / 3600000,
                                       clock_ms / 60000 % 60, clock_ms / 1000 % 60,
                                       clock_ms % 1000, n);
  const auto glyph_w = static_cast<std::int32_t>(4 * kScale);
  const facade::RectL box = clip({static_cast<std::int32_t>(kTextX) - 4,
                                  static_cast<std::int32_t>(kTextY) - 4,
                                  static_cast<std::int32_t>(kTextX + kTextChars * 4 * kScale) + 4,
                                  static_cast<std::int32_t>(kTextY + 5 * kScale) + 4});
  paint(box, 0xFF000000u);
  for (std::size_t i = 0; i < text.size() && i < kTextChars; ++i) {
    const int g = glyph_index(text[i]);
    if (g < 0) continue;
    for (std::uint32_t row = 0; row < 5; ++row) {
      for (std::uint32_t col = 0; col < 3; ++col) {
        if (!((kGlyphs[g][row] >> (2 - col)) & 1)) continue;
        const auto x = static_cast<std::int32_t>(kTextX) + static_cast<std::int32_t>(i) * glyph_w +
                       static_cast<std::int32_t>(col * kScale);
        const auto y = static_cast<std::int32_t>(kTextY + row * kScale);
        paint({x, y, x + static_cast<std::int32_t>(kScale), y + static_cast<std::int32_t>(kScale)},
             0xFFFFFFFFu);
      }
    }
  }
  changed.push_back(box);

  const auto top = static_cast<std::int32_t>(height_) - static_cast<std::int32_t>(kCell);
  for (std::int32_t bit = 0; bit < 32; ++bit) {
    const std::int32_t x = bit * static_cast<std::int32_t>(kCell);
    paint({x, top, x + static_cast<std::int32_t>(kCell), top + static_cast<std::int32_t>(kCell)},
         ((n >> bit) & 1) ? 0xFFFFFFFFu : 0xFF000000u);
  }
  changed.push_back(clip({0, top, 32 * static_cast<std::int32_t>(kCell),
                          static_cast<std::int32_t>(height_)}));
  frame_ = n;
  std::erase_if(changed, [](const facade::RectL& r) { return r.right <= r.left || r.bottom <= r.top; });
  for (const auto& r : changed) mark(r);
  return changed;
}

}  // namespace vexa_os::emulated
