#include "windows/capture_loop.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vexa/base/log.h"
#include "windows/capture_rects.h"
#include "windows/gpu/capture_device.h"
#include "windows/gpu/frame_pool.h"
#include "windows/gpu/pointer_overlay.h"
#include "windows/gpu/pointer_shape.h"
#include "windows/gpu/textures.h"
#include "windows/gpu_frame.h"
#include "windows/hresult_text.h"
#include "windows/outputs.h"

namespace vexa_os::windows {
namespace {

constexpr std::string_view kTarget = "vexa_os::windows";
constexpr auto kRetryDelay = std::chrono::milliseconds(500);
constexpr auto kPollDelay = std::chrono::milliseconds(1);
// The longest wait in AcquireNextFrame for the desktop's next change. It cannot be cut short, so
// it bounds how long a stop waits for the thread.
constexpr auto kLongestWait = std::chrono::milliseconds(8);
constexpr facade::HResult kDxgiErrorNotFound = static_cast<facade::HResult>(0x887A0002);
constexpr std::uint32_t kBgraBind = facade::kBindShaderResource | facade::kBindRenderTarget;

// A frame set's BGRA texture: the desktop is scaled into it and the pointer drawn on it.
vexa::Result<std::shared_ptr<facade::Texture>> create_bgra(facade::GraphicsApi& graphics,
                                                           facade::D3dDevice& device,
                                                           CaptureOptions options) {
  return gpu::create_texture(graphics, device, options.width, options.height,
                             facade::kFormatB8G8R8A8Unorm, kBgraBind);
}

// Kept for the whole life of the thread, across set-ups.
struct PointerState {
  bool visible = false;
  facade::PointL position;
  std::optional<gpu::PointerShape> shape;
  std::uint64_t shape_version = 0;
  Rect last_rect;
};

// Everything one set-up made; released together.
struct Setup {
  std::shared_ptr<gpu::CaptureDevice> device;
  std::unique_ptr<facade::OutputDuplication> duplication;
  std::uint32_t mode_width = 0;
  std::uint32_t mode_height = 0;
  float sx = 1;
  float sy = 1;
  // The set of the next frame; once a desktop update is taken, its BGRA holds the latest desktop
  // image, scaled straight into it. None from a send until the next desktop update.
  std::optional<gpu::FrameSet> next;
  // Between a send and the next desktop update the latest desktop image is the sent frame's
  // BGRA, only ever read, with the pixels under `under` kept in `under_pixels` when the pointer
  // was drawn there.
  std::shared_ptr<facade::Texture> last_bgra;
  Rect under;
  std::shared_ptr<facade::Texture> under_pixels;  // at 0, 0; grows with the pointer
  std::shared_ptr<facade::VideoProcessor> scaler;
  std::shared_ptr<facade::VideoProcessor> converter;
  std::optional<gpu::PointerResources> pointer;
  std::shared_ptr<gpu::FramePool> pool;
};

enum class InnerEnd { Failed, Stopped };

vexa::Result<Setup> set_up(const CaptureApi& api, const DxgiOutput& output,
                           CaptureOptions options) {
  facade::GraphicsApi& gfx = api.graphics;
  auto text = [&](facade::HResult hr) { return hresult_text(gfx, hr); };
  auto factory = api.display.create_dxgi_factory1();
  if (!factory) return vexa::fail("{}", text(facade::kEFail));
  auto adapter = factory->enum_adapters1(output.adapter_index);
  if (!adapter) return vexa::fail("tarjeta: {}", text(kDxgiErrorNotFound));
  auto dxgi_output = adapter->enum_outputs(output.output_index);
  if (!dxgi_output) return vexa::fail("salida: {}", text(kDxgiErrorNotFound));

  constexpr std::array<std::uint32_t, 2> kLevels{facade::kFeatureLevel11_1,
                                                 facade::kFeatureLevel11_0};
  auto device = gfx.d3d11_create_device(
      *adapter, facade::kCreateDeviceBgraSupport | facade::kCreateDeviceVideoSupport, kLevels);
  if (!device) return vexa::fail("D3D11CreateDevice: {}", text(device.error()));
  if (!*device) return vexa::fail("sin dispositivo");
  facade::D3dDevice& d3d = **device;
  if (const auto hr = d3d.query_multithread(); hr < 0) {
    return vexa::fail("ID3D11Multithread: {}", text(hr));
  }
  d3d.set_multithread_protected(true);
  auto video = d3d.query_video();
  if (!video) return vexa::fail("sin procesador de video: {}", text(video.error()));
  if (!*video) return vexa::fail("sin procesador de video: {}", text(facade::kENoInterface));
  facade::Luid luid;
  if (const auto desc = adapter->get_desc1()) luid = desc->adapter_luid;

  Setup s;
  s.device = std::make_shared<gpu::CaptureDevice>(
      gpu::CaptureDevice{std::move(*device), std::move(*video), luid});

  constexpr std::array<std::uint32_t, 1> kFormats{facade::kFormatB8G8R8A8Unorm};
  auto duplication = gfx.duplicate_output1(*dxgi_output, d3d, kFormats);
  if (!duplication || !*duplication) {
    duplication = gfx.duplicate_output(*dxgi_output, d3d);
    if (!duplication) return vexa::fail("DuplicateOutput: {}", text(duplication.error()));
    if (!*duplication) return vexa::fail("DuplicateOutput: {}", text(facade::kEFail));
  }
  s.duplication = std::move(*duplication);
  std::tie(s.mode_width, s.mode_height) = s.duplication->mode_size();

  auto bgra = create_bgra(gfx, d3d, options);
  if (!bgra) return std::unexpected(bgra.error());
  s.next = gpu::FrameSet{std::move(*bgra), nullptr, nullptr};
  auto scaler = gpu::create_video_processor(gfx, *s.device->video, s.mode_width, s.mode_height,
                                            options.width, options.height,
                                            facade::kColorSpaceRgbFullG22P709);
  if (!scaler) return std::unexpected(scaler.error());
  s.scaler = std::move(*scaler);
  auto converter = gpu::create_video_processor(gfx, *s.device->video, options.width,
                                               options.height, options.width, options.height,
                                               facade::kColorSpaceYcbcrStudioG22LeftP709);
  if (!converter) return std::unexpected(converter.error());
  s.converter = std::move(*converter);
  if (auto pointer = gpu::compile_pointer_shaders(gfx, d3d)) {
    s.pointer = std::move(*pointer);
  } else {
    vexa::log::warn(kTarget, "sin puntero dibujado: {}", pointer.error());
  }
  s.pool = std::make_shared<gpu::FramePool>();
  s.sx = static_cast<float>(options.width) / static_cast<float>(s.mode_width ? s.mode_width : 1);
  s.sy =
      static_cast<float>(options.height) / static_cast<float>(s.mode_height ? s.mode_height : 1);
  return s;
}

// Makes what the set lacks: its BGRA texture, its NV12 texture and the BGRA's target view.
vexa::Status complete_frame_set(const CaptureApi& api, facade::D3dDevice& device,
                                CaptureOptions options, gpu::FrameSet& set) {
  if (!set.bgra) {
    auto bgra = create_bgra(api.graphics, device, options);
    if (!bgra) return std::unexpected(bgra.error());
    set.bgra = std::move(*bgra);
  }
  if (!set.nv12) {
    auto nv12 = gpu::create_texture(api.graphics, device, options.width, options.height,
                                    facade::kFormatNv12,
                                    facade::kBindRenderTarget | facade::kBindVideoEncoder);
    if (!nv12) {
      nv12 = gpu::create_texture(api.graphics, device, options.width, options.height,
                                 facade::kFormatNv12, facade::kBindRenderTarget);
      if (!nv12) return std::unexpected(nv12.error());
    }
    set.nv12 = std::move(*nv12);
  }
  if (!set.target_view) {
    auto view = device.create_render_target_view(*set.bgra);
    if (!view) {
      return vexa::fail("vista de destino: {}", hresult_text(api.graphics, view.error()));
    }
    if (!*view) return vexa::fail("sin vista de destino");
    set.target_view = std::move(*view);
  }
  return {};
}

// The desktop part of an acquired frame: the scaler blit into the next frame's set and the
// gathered rectangles. A failure's text is the whole log line.
vexa::Result<std::vector<Rect>> take_desktop(const CaptureApi& api, Setup& s, std::uint32_t id,
                                             const facade::AcquiredFrame& frame, bool waiting,
                                             CaptureOptions options) {
  auto failed = [id](std::string_view text) {
    return vexa::fail("captura del monitor {}: {}", id, text);
  };
  if (!frame.resource) return failed("sin cuadro");
  auto texture = frame.resource->query_texture();
  if (!texture) return failed(hresult_text(api.graphics, texture.error()));
  if (!*texture) return failed("sin cuadro");
  if (!s.next) {
    // A spare set or a new texture: never one that a sent frame still holds.
    if (auto spare = s.pool->take()) {
      s.next = std::move(*spare);
    } else {
      auto bgra = create_bgra(api.graphics, *s.device->device, options);
      if (!bgra) return vexa::fail("cuadro del monitor {}: {}", id, bgra.error());
      s.next = gpu::FrameSet{std::move(*bgra), nullptr, nullptr};
    }
  }
  {
    gpu::GpuLock lock(*s.device->device);
    auto blt = gpu::video_processor_blt(api.graphics, *s.scaler, *s.device->video, **texture,
                                        *s.next->bgra);
    if (!blt) return failed(blt.error());
  }
  s.last_bgra.reset();
  const std::uint32_t metadata = frame.info.total_metadata_buffer_size;
  if (waiting || metadata == 0) return std::vector<Rect>{};
  std::vector<facade::MoveRect> moves;
  if (auto m = s.duplication->get_frame_move_rects(metadata)) moves = std::move(*m);
  std::vector<facade::RectL> dirty;
  if (auto d = s.duplication->get_frame_dirty_rects(metadata)) dirty = std::move(*d);
  return frame_rects(moves, dirty, s.sx, s.sy, options.width, options.height);
}

// Puts the latest desktop image into `bgra` when no desktop update came since the last send:
// the last frame's picture with the pixels under its pointer put back. The caller holds the
// device's multithread lock.
void restore_desktop(Setup& s, facade::Texture& bgra) {
  if (!s.last_bgra) return;
  if (s.last_bgra.get() != &bgra) s.device->device->copy_resource(bgra, *s.last_bgra);
  if (!s.under.empty()) {
    s.device->device->copy_subresource_region(bgra, s.under.x, s.under.y, *s.under_pixels,
                                              facade::Box{0, 0, s.under.w, s.under.h});
  }
}

// Keeps the pixels of `bgra` that a pointer draw over `pointer` may touch, one pixel wider on
// each side for the rasterizer's rounding, so that the desktop can be put back later. False when
// no texture could hold them: the pointer must then not be drawn. The caller holds the lock.
bool keep_under_pointer(const CaptureApi& api, Setup& s, facade::Texture& bgra, Rect pointer,
                        CaptureOptions options) {
  s.under = {};
  if (pointer.empty()) return true;
  const std::uint16_t x = pointer.x > 0 ? pointer.x - 1 : 0;
  const std::uint16_t y = pointer.y > 0 ? pointer.y - 1 : 0;
  const auto r = std::min<std::uint32_t>(pointer.right() + 1, options.width);
  const auto b = std::min<std::uint32_t>(pointer.bottom() + 1, options.height);
  const Rect wider{x, y, static_cast<std::uint16_t>(r - x), static_cast<std::uint16_t>(b - y)};
  const auto size = s.under_pixels ? s.under_pixels->desc() : facade::TextureDesc{};
  if (size.width < wider.w || size.height < wider.h) {
    auto grown = gpu::create_texture(api.graphics, *s.device->device,
                                     std::max<std::uint32_t>(size.width, wider.w),
                                     std::max<std::uint32_t>(size.height, wider.h),
                                     facade::kFormatB8G8R8A8Unorm, 0);
    if (!grown) return false;
    s.under_pixels = std::move(*grown);
  }
  s.device->device->copy_subresource_region(*s.under_pixels, 0, 0, bgra,
                                            facade::Box{wider.x, wider.y, wider.right(),
                                                        wider.bottom()});
  s.under = wider;
  return true;
}

void take_pointer(Setup& s, const facade::AcquiredFrame& frame, PointerState& pointer) {
  pointer.visible = frame.info.pointer_visible;
  if (pointer.visible) pointer.position = frame.info.pointer_position;
  const std::uint32_t size = frame.info.pointer_shape_buffer_size;
  if (size == 0) return;
  std::vector<std::uint8_t> buffer(size);
  auto info = s.duplication->get_frame_pointer_shape(buffer);
  if (!info) return;  // the previous shape stays
  pointer.shape = gpu::decode_pointer_shape(buffer, *info);
  ++pointer.shape_version;
}

class Capture {
 public:
  Capture(const CaptureApi& api, std::uint32_t id, CaptureOptions options, const FrameSink& sink,
          std::stop_token stop)
      : api_(api), id_(id), options_(options), sink_(sink), stop_(std::move(stop)) {}

  void run() {
    while (!stop_.stop_requested()) {
      const auto outputs = enumerate_outputs(api_.display);
      const DxgiOutput* output = nullptr;
      for (const auto& o : outputs) {
        if (o.id == id_) {
          output = &o;
          break;
        }
      }
      if (!output) {
        api_.clock.sleep_for(kRetryDelay, stop_);
        continue;
      }
      auto setup = set_up(api_, *output, options_);
      if (!setup) {
        vexa::log::info(kTarget, "captura del monitor {}: {}", id_, setup.error());
        api_.clock.sleep_for(kRetryDelay, stop_);
        continue;
      }
      if (inner(*setup) == InnerEnd::Stopped) return;
    }
  }

 private:
  std::chrono::nanoseconds period() const {
    return std::chrono::nanoseconds(1'000'000'000 / std::max<int>(options_.fps, 1));
  }

  InnerEnd inner(Setup& s) {
    bool waiting = true;
    bool full = true;
    std::optional<std::vector<Rect>> pending;
    // When the next frame is due. Frames keep the cadence of their due times, so the time a send
    // takes and the poll's granularity never stretch the interval; the first frame may go at once.
    vexa::Instant due = api_.clock.now();
    bool idle = false;  // nothing was waiting when the due time passed
    // A frame held for the desktop's next change, until `hold_end` at the latest.
    bool holding = false;
    vexa::Instant hold_end{};
    bool held = false;  // the frame waiting now was held once already
    rhythm_ = {};
    vexa::Instant window_start = api_.clock.now();
    std::uint32_t updates = 0;
    std::uint32_t sent = 0;
    drawn_ = false;
    last_sent_.reset();

    while (true) {
      if (stop_.stop_requested()) return InnerEnd::Stopped;
      const auto since = api_.clock.now() - window_start;
      if (std::chrono::duration_cast<std::chrono::seconds>(since).count() > 4) {
        const float secs = std::chrono::duration<float>(since).count();
        vexa::log::debug(kTarget,
                         "monitor {}: el escritorio cambió {:.1f} veces por segundo, se mandaron "
                         "{:.1f}",
                         id_, static_cast<float>(updates) / secs,
                         static_cast<float>(sent) / secs);
        window_start = api_.clock.now();
        updates = sent = 0;
      }

      bool changed = false;  // a desktop update was taken in this pass
      // Whether a frame waited before this pass: when not, and the due time has passed by the
      // end of the pass, nothing was waiting at the due time even if a change came in the wait.
      const bool was_waiting = pending || full;
      // The pass waits for the desktop's next change, but no longer than until a waiting frame
      // is due or a held one must go: whole milliseconds here, the rest in a nap below.
      const bool due_waits = !waiting && !holding && (pending || full);
      std::chrono::nanoseconds left = kLongestWait;
      if (holding) left = hold_end - api_.clock.now();
      else if (due_waits) left = due - api_.clock.now();
      const auto wait = std::chrono::floor<std::chrono::milliseconds>(
          std::clamp<std::chrono::nanoseconds>(left, left.zero(), kLongestWait));
      auto frame = s.duplication->acquire_next_frame(static_cast<std::uint32_t>(wait.count()));
      if (!frame) {
        if (frame.error() != facade::kDxgiErrorWaitTimeout) return InnerEnd::Failed;
        if (wait == wait.zero()) {
          // A frame waiting for its due time sleeps only until then.
          auto nap = std::chrono::duration_cast<std::chrono::nanoseconds>(kPollDelay);
          if (due_waits) nap = std::clamp(due - api_.clock.now(), nap.zero(), nap);
          api_.clock.sleep_for(nap);
        }
        if (waiting) continue;
      } else {
        if (frame->info.last_mouse_update_time != 0) {
          take_pointer(s, *frame, pointer_);
          if (options_.draw_pointer && !pending) pending.emplace();
        }
        std::optional<vexa::Result<std::vector<Rect>>> desktop;
        if (frame->info.last_present_time != 0 || waiting) {
          desktop = take_desktop(api_, s, id_, *frame, waiting, options_);
        }
        (void)s.duplication->release_frame();
        if (desktop && !*desktop) {
          vexa::log::warn(kTarget, "{}", desktop->error());
          return InnerEnd::Failed;
        }
        if (desktop) {
          ++updates;
          changed = true;
          rhythm_.update(api_.clock.now());
          std::vector<Rect>& rects = **desktop;
          if (waiting || rects.empty()) {
            full = true;
          } else if (pending) {
            pending->insert(pending->end(), rects.begin(), rects.end());
          } else {
            pending = std::move(rects);
          }
        }
      }

      const vexa::Instant now = api_.clock.now();
      if (now >= due && !was_waiting) idle = true;
      if (changed && !holding && !waiting && now < due && due - now <= period() / 8 &&
          rhythm_.steady(period())) {
        // A change of a desktop that changes about once a period, just before its due time, goes
        // at once, and the due times follow the changes from then on.
        due = now;
      }
      if (holding && (changed || now >= hold_end)) {
        // The held frame goes with the change it waited for, and the cadence starts from it.
        holding = false;
        due = now;
        idle = false;
      }
      keep_apart(due);
      if (!holding && (pending || full) && now >= due && !waiting && !held) {
        // Holding the frame until the desktop's next change shows that change instead of one
        // that has waited for the due time; from then on the due times follow the changes. The
        // interval only grows, once.
        if (const auto until = rhythm_.hold_until(now, period())) {
          holding = held = true;
          hold_end = *until;
        }
      }
      if (!holding && (pending || full) && now >= due) {
        held = false;
        // A frame that was waiting at its due time keeps the cadence: the next is due a period
        // after this one's due time, and so is one whose change came a little after it, so that
        // a late change or a late pass does not hold every later frame back. After an idle
        // spell, or behind by a whole period, the cadence starts again from now, so frames never
        // come closer than three quarters of a period.
        const auto late = now - due;
        const bool again = late >= period() || (idle && late >= period() / 4);
        due = again ? now + period() : due + period();
        idle = false;
        auto drawing = send(s, full, pending);
        if (!drawing) {
          vexa::log::warn(kTarget, "cuadro del monitor {}: {}", id_, drawing.error());
          return InnerEnd::Failed;
        }
        keep_apart(due);
        drawn_ = *drawing;
        pending.reset();
        ++sent;
        full = waiting = false;
        if (stop_.stop_requested()) return InnerEnd::Stopped;
      }
    }
  }

  // Whatever moved the due time (a late pass, a change that came early or late), two frames
  // never go closer than three quarters of a period. A new set-up's first frame, the whole
  // desktop after a failure, still goes at once.
  void keep_apart(vexa::Instant& due) const {
    if (last_sent_) due = std::max(due, *last_sent_ + period() * 3 / 4);
  }

  // Sends one frame; answers whether it was a drawing frame.
  vexa::Result<bool> send(Setup& s, bool full, const std::optional<std::vector<Rect>>& pending) {
    const bool drawing = options_.draw_pointer && pointer_.shape && pointer_.visible;
    Rect current = pointer_.last_rect;
    std::array<float, 4> edges{};
    if (drawing) {
      const auto placed = place_pointer(pointer_.position, pointer_.shape->hot_x,
                                        pointer_.shape->hot_y, pointer_.shape->width,
                                        pointer_.shape->height, s.sx, s.sy, options_.width,
                                        options_.height);
      current = placed.rect;
      edges = placed.edges;
    }
    facade::D3dDevice& device = *s.device->device;
    // Without a desktop update since the last send, the set gets the last frame's picture.
    const bool fresh = s.next.has_value();
    gpu::FrameSet set = fresh ? *std::exchange(s.next, std::nullopt)
                              : s.pool->take().value_or(gpu::FrameSet{});
    if (auto made = complete_frame_set(api_, device, options_, set); !made) {
      return std::unexpected(made.error());
    }
    {
      gpu::GpuLock lock(device);
      if (!fresh) restore_desktop(s, *set.bgra);
      if (drawing && s.pointer && keep_under_pointer(api_, s, *set.bgra, current, options_)) {
        gpu::draw_pointer(*s.device, *s.pointer, *set.target_view, options_.width,
                          options_.height, edges, *pointer_.shape, pointer_.shape_version);
      } else {
        s.under = {};
      }
      auto converted = gpu::video_processor_blt(api_.graphics, *s.converter, *s.device->video,
                                                *set.bgra, *set.nv12);
      if (!converted) return std::unexpected(converted.error());
      device.flush();
    }
    s.last_bgra = set.bgra;
    std::vector<Rect> rects;
    if (!full) {
      if (pending) rects = *pending;
      if (drawn_ && !pointer_.last_rect.empty()) rects.push_back(pointer_.last_rect);
      if (drawing && !current.empty()) rects.push_back(current);
    }
    auto frame = std::make_shared<GpuFrame>(s.device, s.pool, std::move(set), options_.width,
                                            options_.height);
    last_sent_ = api_.clock.now();
    (*sink_)(CapturedFrame{std::move(rects), std::move(frame), 0, pointer_.visible});
    pointer_.last_rect = current;
    return drawing;
  }

  // When the desktop has been changing: its last change and the two gaps before it.
  struct Rhythm {
    void update(vexa::Instant now) {
      if (last) gaps = {gaps[1], now - *last};
      last = now;
    }
    // The desktop changes about once a period, steadily.
    [[nodiscard]] bool steady(std::chrono::nanoseconds period) const {
      const auto gap = gaps[1];
      return last && gap >= period * 3 / 4 && gap <= period * 3 / 2 &&
             std::chrono::abs(gap - gaps[0]) <= period / 4;
    }
    // With a steady desktop whose last change has waited longer than the poll's jitter: a
    // quarter period after its next change is expected (the latest the held frame waits for
    // it), unless that change is a period or more away.
    [[nodiscard]] std::optional<vexa::Instant> hold_until(vexa::Instant now,
                                                          std::chrono::nanoseconds period) const {
      const std::chrono::nanoseconds waited_enough =
          std::max<std::chrono::nanoseconds>(2 * kPollDelay, period / 8);
      if (!steady(period) || now - *last <= waited_enough) return std::nullopt;
      const auto gap = gaps[1];
      const vexa::Instant next = *last + gap;
      if (next <= now || next - now >= period) return std::nullopt;
      return next + period / 4;
    }
    std::optional<vexa::Instant> last;
    std::array<std::chrono::nanoseconds, 2> gaps{};
  };

  const CaptureApi& api_;
  std::uint32_t id_;
  CaptureOptions options_;
  const FrameSink& sink_;
  std::stop_token stop_;
  PointerState pointer_;
  Rhythm rhythm_;
  bool drawn_ = false;  // the pointer was drawn into the last sent frame of this set-up
  std::optional<vexa::Instant> last_sent_;  // when this set-up's last frame went to the sink
};

}  // namespace

void capture_loop(const CaptureApi& api, std::uint32_t display_id, CaptureOptions options,
                  const FrameSink& sink, std::stop_token stop) {
  Capture(api, display_id, options, sink, std::move(stop)).run();
}

vexa::Result<vexa::WorkerHandle> start_capture(const CaptureApi& api, std::uint32_t display_id,
                                               CaptureOptions options, FrameSink sink) {
  return vexa::WorkerHandle::spawn(
      fmt::format("vexa-captura-{}", display_id),
      [api, display_id, options, sink = std::move(sink)](std::stop_token stop) {
        capture_loop(api, display_id, options, sink, std::move(stop));
      });
}

}  // namespace vexa_os::windows
