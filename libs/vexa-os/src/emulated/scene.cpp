/*
 * Draws the test pictures of an emulated display into a CPU BGRA texture and reports what each
 * frame changed. The constructor paints frame 0 for the scene's kind and marks the whole image
 * changed. render() draws frame n, stores n in frame_ so the next call knows what is on screen,
 * and marks every dirty rectangle and move destination on the texture. The private helpers write
 * pixels without marking. Each render path paints the barcode last, so the frame number stays
 * readable over the rest.
 */
#include "emulated/scene.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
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
// Each glyph bit becomes a 3×3 block, so a 3×5 glyph covers 9×15 pixels; with render_standard's
// advance of 4 * kScale, a character cell is 12 pixels wide.
constexpr std::uint32_t kScale = 3;  // glyph pixel size
constexpr std::uint32_t kTextX = 16;
constexpr std::uint32_t kTextY = 16;
constexpr std::size_t kTextChars = 24;

// Maps a character to its entry in kGlyphs, or to -1 for any other character, such as the space in
// the clock text, which render_standard then leaves unlit.
int glyph_index(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == ':') return 10;
  if (c == '.') return 11;
  if (c == '#') return 12;
  return -1;
}

// noise_ holds kNoise + width values, so a row start masked with kNoise - 1 plus up to width - 1
// more entries always stays inside the vector.
constexpr std::size_t kNoise = std::size_t{1} << 16;  // FullMotion: noise values, a power of two
// Noise lies in [0, 63], which keeps FullMotion's red in 128..191 and its blue at most 190 + 63 =
// 253.
constexpr std::uint8_t kNoiseLevels = 64;
constexpr std::uint32_t kPaper = 0xFFF4F4F4u;  // ScrollingText
constexpr std::uint32_t kInk = 0xFF202020u;
constexpr std::uint32_t kMargin = 8;           // ScrollingText: left of the first character
constexpr std::uint32_t kCharWidth = 9;        // a 7-pixel glyph and its spacing
// A glyph fills rows 3 to 12 of its kLineHeight-row line; the rows above and below stay paper and
// separate the lines.
constexpr std::uint32_t kGlyphTop = 3;         // a glyph's rows within its line
constexpr std::uint32_t kGlyphRows = 10;

// The noise table and every ScrollingText glyph come from this hash, so the same input always
// redraws the same pixels.
std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Stores the colour lowest byte first, so 0xAARRGGBB lands as B, G, R, A in memory; (x, y) must
// already lie inside the texture.
void put(CpuTexture& t, std::uint32_t x, std::uint32_t y, std::uint32_t bgra) {
  std::uint8_t* p = t.pixel(x, y);
  p[0] = bgra & 0xFF;
  p[1] = (bgra >> 8) & 0xFF;
  p[2] = (bgra >> 16) & 0xFF;
  p[3] = bgra >> 24;
}

}  // namespace

// Sizes the texture and paints frame 0 for the kind; only FullMotion fills column_level_ and
// noise_, which draw_full_motion reads.
Scene::Scene(std::uint32_t width, std::uint32_t height, SceneKind kind)
    : width_(width),
      height_(height),
      kind_(kind),
      image_(std::make_shared<CpuTexture>(facade::TextureDesc{
          .width = width,
          .height = height,
          .format = facade::kFormatB8G8R8A8Unorm,
          .usage = facade::Usage::Default,
          .bind_flags = facade::kBindShaderResource | facade::kBindRenderTarget})) {
  switch (kind_) {
    case SceneKind::Standard:
      paint_background({0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
      break;
    case SceneKind::FullMotion: {
      column_level_.resize(width);
      // A column's level is x * 255 / width; for width 1920, column 960 gets 127 and the last
      // column gets 254.
      for (std::uint32_t x = 0; x < width; ++x) column_level_[x] = static_cast<std::uint8_t>(x * 255 / width);
      noise_.resize(kNoise + width);
      std::uint64_t seed = 47;
      // The fixed seed gives the same noise table in every Scene.
      for (auto& v : noise_) v = static_cast<std::uint8_t>((seed = mix(seed)) % kNoiseLevels);
      draw_full_motion(0);
      break;
    }
    case SceneKind::ScrollingText:
      // Frame 0 of the text, then the strip below it is painted black before the barcode goes into
      // it.
      draw_text_rows(0, 0, text_rows());
      paint({0, static_cast<std::int32_t>(text_rows()), static_cast<std::int32_t>(width),
             static_cast<std::int32_t>(height)},
            0xFF000000u);
      paint_barcode(0);
      break;
  }
  // The construction paints bypassed mark(), so the whole image is reported changed at once.
  image_->changed_all();
}

void Scene::mark(facade::RectL r) {
  // Empty rectangles are dropped; callers pass clipped rectangles, so the casts to unsigned never
  // meet negative values.
  if (r.right <= r.left || r.bottom <= r.top) return;
  image_->changed({static_cast<std::uint32_t>(r.left), static_cast<std::uint32_t>(r.top),
                   static_cast<std::uint32_t>(r.right), static_cast<std::uint32_t>(r.bottom)});
}

facade::RectL Scene::clip(facade::RectL r) const {
  const auto w = static_cast<std::int32_t>(width_);
  const auto h = static_cast<std::int32_t>(height_);
  // Each edge is clamped into the image, and right and bottom are kept at or past left and top.
  // With width 100, {120, 0, 150, 10} becomes {100, 0, 100, 10}, which is empty.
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
      // The colour depends only on the pixel's position, so repainting any rectangle restores the
      // gradient exactly; render_standard relies on this to erase the previous bar.
      const auto u = static_cast<std::uint32_t>(x) * 255 / std::max(width_, 1u);
      const auto v = static_cast<std::uint32_t>(y) * 255 / std::max(height_, 1u);
      put(*image_, x, y, 0xFF000000u | (u << 16) | (v << 8) | 0x60);
    }
  }
}

facade::RectL Scene::bar_rect(std::uint64_t n) const {
  // The bar's left edge cycles through [0, travel). With width 1920, travel is 1872 and frame 300
  // puts the bar at 2400 % 1872 = 528. An image no wider than the bar gives travel 1, so the bar
  // stays at x 0.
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

std::vector<facade::RectL> Scene::render_standard(std::uint64_t n, std::uint32_t clock_ms) {
  std::vector<facade::RectL> changed;
  // frame_ still holds the previous frame here, because render() updates it only after drawing, so
  // this is where that frame's bar was painted.
  const facade::RectL old_bar = bar_rect(frame_);
  const facade::RectL new_bar = bar_rect(n);
  paint_background(old_bar);
  // hue is the low byte of n * 37; it sets red, green is its complement and blue is 0xC0.
  const std::uint32_t hue = static_cast<std::uint32_t>(n * 37) & 0xFF;
  paint(new_bar, 0xFF000000u | (hue << 16) | ((255 - hue) << 8) | 0xC0);
  changed.push_back(old_bar);
  // The old bar is always reported, even when the bar has not moved, so the repainted area is
  // counted once.
  if (new_bar != old_bar) changed.push_back(new_bar);

  // The clock is split into hours, minutes, seconds and milliseconds: 45296789 ms gives
  // "12:34:56.789 #" followed by the frame number.
  const std::string text = fmt::format("{:02}:{:02}:{:02}.{:03} #{}", clock_ms / 3600000,
                                       clock_ms / 60000 % 60, clock_ms / 1000 % 60,
                                       clock_ms % 1000, n);
  const auto glyph_w = static_cast<std::int32_t>(4 * kScale);
  // A black backing four pixels wider than the text on every side. The text and the barcode are
  // painted after the bar, so they stay on top where they overlap it.
  const facade::RectL box = clip({static_cast<std::int32_t>(kTextX) - 4,
                                  static_cast<std::int32_t>(kTextY) - 4,
                                  static_cast<std::int32_t>(kTextX + kTextChars * 4 * kScale) + 4,
                                  static_cast<std::int32_t>(kTextY + 5 * kScale) + 4});
  paint(box, 0xFF000000u);
  // At most kTextChars characters are drawn; the 14-character clock prefix leaves room for 10
  // digits of the frame number.
  for (std::size_t i = 0; i < text.size() && i < kTextChars; ++i) {
    const int g = glyph_index(text[i]);
    if (g < 0) continue;
    for (std::uint32_t row = 0; row < 5; ++row) {
      for (std::uint32_t col = 0; col < 3; ++col) {
        // Column 0 is the row value's bit 2, so the most significant of the three bits is drawn
        // leftmost.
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

  changed.push_back(paint_barcode(n));
  return changed;
}

SceneChange Scene::render(std::uint64_t n, std::uint32_t clock_ms) {
  SceneChange change;
  const facade::RectL whole{0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)};
  switch (kind_) {
    case SceneKind::Standard: change.dirty = render_standard(n, clock_ms); break;
    case SceneKind::FullMotion:
      draw_full_motion(n);
      change.dirty = {whole};
      break;
    case SceneKind::ScrollingText: change = render_scrolling(n); break;
  }
  // Set only after drawing, so render_standard and render_scrolling compare n with the frame that
  // is actually on screen.
  frame_ = n;
  // Clipping can leave empty rectangles, such as a bar or barcode outside a tiny image; they are
  // not reported.
  std::erase_if(change.dirty, [](const facade::RectL& r) { return r.right <= r.left || r.bottom <= r.top; });
  for (const auto& r : change.dirty) mark(r);
  for (const auto& m : change.moves) mark(m.destination);
  return change;
}

facade::RectL Scene::paint_barcode(std::uint64_t n) {
  // Cell b of the strip shows bit b of n. Frame 5 lights cells 0 and 2. When height is smaller
  // than kCell, top goes negative and paint's clipping trims the cells.
  const auto top = static_cast<std::int32_t>(height_) - static_cast<std::int32_t>(kCell);
  for (std::int32_t bit = 0; bit < 32; ++bit) {
    const std::int32_t x = bit * static_cast<std::int32_t>(kCell);
    paint({x, top, x + static_cast<std::int32_t>(kCell), top + static_cast<std::int32_t>(kCell)},
         ((n >> bit) & 1) ? 0xFFFFFFFFu : 0xFF000000u);
  }
  // Only the low 32 bits of n are shown, and the answer is clipped to the image.
  return clip({0, top, 32 * static_cast<std::int32_t>(kCell), static_cast<std::int32_t>(height_)});
}

void Scene::draw_full_motion(std::uint64_t n) {
  // Green runs across the screen and moves 3 levels a frame, odd to 256, so that every pixel
  // changes from any frame to the next; blue falls down the screen; both carry noise whose
  // pattern moves every frame, as a camera's does.
  const auto step = static_cast<std::uint8_t>(n * 3);
  const std::uint8_t* columns = column_level_.data();
  // Kept in locals: the byte stores below could change a member as far as the compiler knows,
  // which would keep it from making vector code of the loop.
  const std::uint32_t width = width_;
  const std::uint32_t height = height_;
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto row_level = static_cast<std::uint8_t>(y * 191 / std::max(height, 1u));
    // Each row reads from its own offset, which moves with n, so the noise pattern shifts every
    // frame; the mask keeps the start below kNoise.
    const std::uint8_t* noise = &noise_[(n * 7919 + std::uint64_t{y} * 2053) & (kNoise - 1)];
    const std::uint8_t* red_noise = &noise_[(n * 104729 + std::uint64_t{y} * 613) & (kNoise - 1)];
    // Whole pixels (B, G, R, A from the lowest byte up), which the compiler makes vector code of.
    std::uint8_t* row = image_->pixel(0, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t blue = static_cast<std::uint8_t>(row_level + noise[x]);
      const std::uint32_t green = static_cast<std::uint8_t>(columns[x] + step);
      const std::uint32_t red = 0x80u + red_noise[x];
      const std::uint32_t bgra = 0xFF000000u | (red << 16) | (green << 8) | blue;
      // One 4-byte store per pixel instead of four put() calls.
      std::memcpy(row + 4 * std::size_t{x}, &bgra, 4);
    }
  }
  // Overwrites the bottom rows just drawn, so the barcode is never covered.
  paint_barcode(n);
}

std::uint32_t Scene::text_rows() const { return height_ > kCell ? height_ - kCell : 0; }

SceneChange Scene::render_scrolling(std::uint64_t n) {
  SceneChange change;
  const std::uint32_t rows = text_rows();
  const auto w = static_cast<std::int32_t>(width_);
  // The scroll is the rows the page advanced since the frame on screen. When n is not past frame_,
  // as on the first render at n 0, step is the largest value, which forces a full redraw.
  const std::uint64_t step = n > frame_ ? (n - frame_) * kScrollRows : std::numeric_limits<std::uint64_t>::max();
  // Also covers a skip of many frames: with 1072 text rows, any step from 1072 rows on leaves
  // nothing to keep.
  if (step >= rows) {
    draw_text_rows(n, 0, rows);
    change.dirty.push_back({0, 0, w, static_cast<std::int32_t>(rows)});
  } else {
    const auto kept = static_cast<std::uint32_t>(rows - step);
    // The source and destination rows overlap, hence memmove; whole rows of pitch bytes are moved.
    // With 1072 rows and step 4, rows 4 to 1071 move to 0 to 1067.
    std::memmove(image_->pixel(0, 0), image_->pixel(0, static_cast<std::uint32_t>(step)),
                 std::size_t{kept} * image_->pitch());
    draw_text_rows(n, kept, rows);
    // A move whose source point is (0, step) and whose destination is the kept band; only the
    // newly drawn rows are dirty.
    change.moves.push_back({{0, static_cast<std::int32_t>(step)}, {0, 0, w, static_cast<std::int32_t>(kept)}});
    change.dirty.push_back({0, static_cast<std::int32_t>(kept), w, static_cast<std::int32_t>(rows)});
  }
  change.dirty.push_back(paint_barcode(n));
  return change;
}

void Scene::draw_text_rows(std::uint64_t n, std::uint32_t first, std::uint32_t last) {
  // The characters that fit between the two margins; width 1920 gives (1920 - 16) / 9 = 211.
  const std::uint32_t most_chars = width_ > 2 * kMargin ? (width_ - 2 * kMargin) / kCharWidth : 0;
  for (std::uint32_t y = first; y < last; ++y) {
    // Screen row y of frame n shows row n * kScrollRows + y of an endless page.
    const std::uint64_t page_row = n * kScrollRows + y;
    const std::uint64_t line = page_row / kLineHeight;
    const auto glyph_row = static_cast<std::uint32_t>(page_row % kLineHeight);
    std::uint8_t* row = image_->pixel(0, y);
    for (std::uint32_t x = 0; x < width_; ++x) std::memcpy(row + 4 * x, &kPaper, 4);
    const std::uint64_t line_hash = mix(line);
    // Rows outside the glyph band, lines whose hash is a multiple of 7 (blank lines) and images
    // too narrow for one character keep only their paper.
    if (glyph_row < kGlyphTop || glyph_row >= kGlyphTop + kGlyphRows || line_hash % 7 == 0 || most_chars == 0) continue;
    // A line holds from most_chars / 2 to about most_chars characters; with 211, that is 105 +
    // hash % 106, from 105 to 210.
    const std::uint32_t chars = most_chars / 2 + static_cast<std::uint32_t>((line_hash >> 8) % (most_chars / 2 + 1));
    const std::uint32_t dy = glyph_row - kGlyphTop;
    for (std::uint32_t c = 0; c < chars; ++c) {
      const std::uint64_t glyph = mix(line * 1000003 + c);
      if (glyph % 6 == 0) continue;  // a space between words
      for (std::uint32_t dx = 0; dx < 7; ++dx) {
        // Each pixel of the character reads a 2-bit field of the glyph hash and gets ink only when
        // the field is 0. The result depends only on line, c, dx and dy, so rows redrawn after a
        // scroll match the rows that were moved.
        if (((glyph >> ((dx * kGlyphRows + dy) % 62)) & 3) != 0) continue;
        // c is below most_chars, so x is at most 8 + (most_chars - 1) * 9 + 6, which is below
        // width - 16 + 6 and so inside the row.
        std::memcpy(row + 4 * (kMargin + c * kCharWidth + dx), &kInk, 4);
      }
    }
  }
}

}  // namespace vexa_os::emulated
