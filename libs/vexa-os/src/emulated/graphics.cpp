/*
 * Emulates DXGI desktop duplication over per-output desktops drawn by Scene. One Graphics::State
 * is shared by Graphics and every Duplication and guarded by one mutex. It holds, per GDI name, a
 * Desktop with a bounded queue of numbered presents, plus versioned pointer position and shape.
 * Producers such as paint, present and the pointer setters push presents or bump versions and then
 * call changed(), which wakes duplications sleeping in acquire_next_frame. Each Duplication
 * remembers the last sequence and versions it reported and merges newer presents into one frame.
 * That frame must be released before the next acquire.
 */
#include "vexa_os/emulated/graphics.h"

#include <time.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "emulated/cpu_gpu.h"
#include "emulated/scene.h"
#include "windows/wide_text.h"

namespace vexa_os::emulated {
namespace {

constexpr facade::HResult kDxgiErrorMoreData = static_cast<facade::HResult>(0x887A0003);
constexpr facade::HResult kDxgiErrorInvalidCall = static_cast<facade::HResult>(0x887A0001);
// A duplication that falls more than this many presents behind gets one full-desktop dirty rect
// instead of the lost ones.
constexpr std::size_t kKeptPresents = 512;

// seq grows from 1 within a desktop, so 0 can mean "nothing seen yet" in Duplication.
struct Present {
  std::uint64_t seq = 0;
  std::vector<facade::RectL> dirty;
  std::vector<facade::MoveRect> moves;
};

struct Desktop {
  std::unique_ptr<Scene> scene;
  std::deque<Present> presents;
  std::uint64_t next_seq = 1;
};

std::u16string gdi_of(const facade::OutputDesc& desc) {
  // The device name up to its first NUL, used as the key into desktops and the display system.
  return std::u16string(windows::cut_at_nul(desc.device_name));
}

// The arrow every desktop starts with: a white triangle with a black edge, hot spot at its tip.
std::pair<facade::PointerShapeInfo, std::vector<std::uint8_t>> standard_arrow() {
  // Row y fills x from 0 to y*2/3. For example, y=9 gives edge 6, with x=0 and x=6 black and
  // x=1..5 white. The last row is all black, and unfilled pixels keep alpha 0.
  constexpr std::uint32_t kW = 12;
  constexpr std::uint32_t kH = 18;
  std::vector<std::uint8_t> bytes(kW * kH * 4, 0);
  for (std::uint32_t y = 0; y < kH; ++y) {
    const std::uint32_t edge = y * 2 / 3;
    for (std::uint32_t x = 0; x <= edge && x < kW; ++x) {
      const bool border = x == 0 || x == edge || y == kH - 1;
      const std::uint8_t level = border ? 0 : 255;
      std::uint8_t* px = &bytes[(y * kW + x) * 4];
      px[0] = px[1] = px[2] = level;
      px[3] = 255;
    }
  }
  return {facade::PointerShapeInfo{.type = facade::kPointerShapeColor, .width = kW, .height = kH,
                                   .pitch = kW * 4, .hot_spot = {0, 0}},
          std::move(bytes)};
}

}  // namespace

struct Graphics::State {
  State(DisplaySystem& d, CallLog& c, vexa::Clock& k) : displays(d), calls(c), clock(k) {
    // The arrow is installed as shape version 1.
    std::tie(shape_info, shape_bytes) = standard_arrow();
  }

  // The desktop of the output at its current mode, made (or remade after a mode change) on
  // demand, with the animation brought up to now. Locked.
  Desktop* desktop(const std::u16string& gdi) {
    const auto mode = displays.current_mode(gdi);
    // Null for an output with no mode or a zero-sized mode.
    if (!mode || mode->pels_width == 0 || mode->pels_height == 0) return nullptr;
    Desktop& d = desktops[gdi];
    const auto desc = d.scene ? d.scene->image()->desc() : facade::TextureDesc{};
    const auto chosen = scene_kinds.find(gdi);
    const SceneKind kind = chosen == scene_kinds.end() ? SceneKind::Standard : chosen->second;
    // The scene is remade when the mode size or the chosen kind differs. The new scene starts with
    // one full-screen present. next_seq is not reset, so sequence numbers held by duplications
    // stay comparable.
    if (!d.scene || desc.width != mode->pels_width || desc.height != mode->pels_height ||
        d.scene->kind() != kind) {
      d.scene = std::make_unique<Scene>(mode->pels_width, mode->pels_height, kind);
      d.presents.clear();
      push(d, {{0, 0, static_cast<std::int32_t>(mode->pels_width),
                static_cast<std::int32_t>(mode->pels_height)}},
           {});
    }
    if (animated) {
      const auto since = clock.now() - epoch;
      const std::uint64_t hz = std::max<std::uint32_t>(mode->display_frequency, 1);
      // The frame number is elapsed ns * hz / 1e9; for example, 60 Hz and 0.5 s elapsed give frame
      // 30. A zero frequency is treated as 1 Hz.
      const auto n = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() * hz / 1'000'000'000);
      // Frame n is rendered directly, so frames skipped between calls are never drawn one by one.
      if (n != d.scene->frame()) {
        const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                              clock.wall_now().time_since_epoch())
                              .count();
        const auto cpu0 = thread_cpu();
        // The wall time passed is milliseconds since midnight, in the range 0 to 86,399,999.
        auto drawn = d.scene->render(n, static_cast<std::uint32_t>(wall % 86'400'000));
        push(d, std::move(drawn.dirty), std::move(drawn.moves));
        // Accumulates this thread's CPU time for rendering, reported by drawing_time.
        drawing += thread_cpu() - cpu0;
      }
    }
    return &d;
  }

  void push(Desktop& d, std::vector<facade::RectL> dirty, std::vector<facade::MoveRect> moves) {
    // Sequence numbers are assigned here, the oldest entries beyond kKeptPresents are dropped, and
    // waiters are woken.
    d.presents.push_back({d.next_seq++, std::move(dirty), std::move(moves)});
    while (d.presents.size() > kKeptPresents) d.presents.pop_front();
    changed();
  }

  // Wakes every acquire that waits for news. Locked.
  void changed() {
    // Stopping wakes sleepers holding a token from the current source. A fresh source makes later
    // sleepers wait for the next change.
    change.request_stop();
    change = std::stop_source();
  }

  // When the animation next draws the desktop of `gdi`; never while it stands still. Locked,
  // after `desktop`.
  vexa::Instant next_drawing(const std::u16string& gdi) const {
    const auto mode = displays.current_mode(gdi);
    const auto it = desktops.find(gdi);
    if (!animated || !mode || it == desktops.end() || !it->second.scene) {
      return vexa::Instant::max();
    }
    const std::uint64_t hz = std::max<std::uint32_t>(mode->display_frequency, 1);
    const std::uint64_t next = it->second.scene->frame() + 1;
    // The time of frame+1, rounded up to a whole nanosecond. For example, 60 Hz after frame 30
    // gives ceil(31e9/60) = 516,666,667 ns past epoch.
    return epoch + std::chrono::nanoseconds((next * 1'000'000'000 + hz - 1) / hz);
  }

  DisplaySystem& displays;
  CallLog& calls;
  vexa::Clock& clock;
  std::mutex mutex;
  // Initialized from clock, so it must stay declared after clock.
  vexa::Instant epoch = clock.now();
  bool animated = true;
  GpuQuirks quirks;
  std::map<std::u16string, Desktop> desktops;
  std::map<std::u16string, SceneKind> scene_kinds;  // by GDI name; Standard when absent
  facade::PointL pointer{100, 100};
  bool pointer_visible = true;
  // Versions start at 1 so a new duplication, whose seen values are 0, reports pointer and shape
  // on its first frame.
  std::uint64_t pointer_version = 1;
  facade::PointerShapeInfo shape_info;
  std::vector<std::uint8_t> shape_bytes;
  std::uint64_t shape_version = 1;
  std::chrono::nanoseconds drawing{0};
  GpuWork gpu_work;
  // Requested, then renewed, at every change a duplication reports.
  std::stop_source change;
};

namespace {

// Frames share the scene's image object rather than holding their own copy of its pixels.
class Resource final : public facade::DxgiResource {
 public:
  explicit Resource(std::shared_ptr<CpuTexture> texture) : texture_(std::move(texture)) {}
  facade::HrResult<std::shared_ptr<facade::Texture>> query_texture() override { return texture_; }

 private:
  std::shared_ptr<CpuTexture> texture_;
};

// Thread: the capture thread.
class Duplication final : public facade::OutputDuplication {
 public:
  // Width, height and origin are fixed at creation; any later change makes take_news report access
  // lost.
  Duplication(std::shared_ptr<Graphics::State> state, std::u16string gdi, std::uint32_t width,
              std::uint32_t height, facade::PointL origin)
      : state_(std::move(state)), gdi_(std::move(gdi)), width_(width), height_(height),
        origin_(origin) {}

  std::pair<std::uint32_t, std::uint32_t> mode_size() override { return {width_, height_}; }

  // Waits up to the timeout for the desktop or the pointer to change, as Windows does.
  facade::HrResult<facade::AcquiredFrame> acquire_next_frame(std::uint32_t timeout_ms) override {
    Graphics::State& s = *state_;
    // A logged failure reports access lost, and a scripted code is returned as is.
    if (s.calls.enter(Call::AcquireNextFrame)) return std::unexpected(facade::kDxgiErrorAccessLost);
    if (const auto code = s.calls.scripted_code(Call::AcquireNextFrame)) {
      return std::unexpected(*code);
    }
    const vexa::Instant deadline = s.clock.now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(s.mutex);
    while (true) {
      auto frame = take_news();
      // Anything but a timeout, success or error, returns at once.
      if (frame || frame.error() != facade::kDxgiErrorWaitTimeout) return frame;
      const vexa::Instant now = s.clock.now();
      if (now >= deadline) return frame;
      // The sleep lasts until the earlier of the deadline and the next animation frame.
      const vexa::Instant until = std::min(deadline, s.next_drawing(gdi_));
      // The token is taken while still locked, so a change made between unlock and sleep still
      // ends the sleep. The lock is released during the sleep so producers can push.
      const std::stop_token news = s.change.get_token();
      lock.unlock();
      s.clock.sleep_for(until - now, news);
      lock.lock();
    }
  }

  facade::HrResult<facade::PointerShapeInfo> get_frame_pointer_shape(
      std::span<std::uint8_t> buffer) override {
    if (state_->calls.enter(Call::GetFramePointerShape)) return std::unexpected(facade::kEFail);
    // Copies the shape saved by the acquire that reported it, not the current state shape.
    if (buffer.size() < shape_bytes_.size()) return std::unexpected(kDxgiErrorMoreData);
    std::copy(shape_bytes_.begin(), shape_bytes_.end(), buffer.begin());
    return shape_info_;
  }

  facade::HrResult<std::vector<facade::MoveRect>> get_frame_move_rects(
      std::uint32_t buffer_size) override {
    if (state_->calls.enter(Call::GetFrameMoveRects)) return std::unexpected(facade::kEFail);
    // Sizes count 24 bytes per move rect, matching total_metadata_buffer_size.
    if (buffer_size < moves_.size() * 24) return std::unexpected(kDxgiErrorMoreData);
    return moves_;
  }

  facade::HrResult<std::vector<facade::RectL>> get_frame_dirty_rects(
      std::uint32_t buffer_size) override {
    if (state_->calls.enter(Call::GetFrameDirtyRects)) return std::unexpected(facade::kEFail);
    // Sizes count 16 bytes per dirty rect.
    if (buffer_size < dirty_.size() * 16) return std::unexpected(kDxgiErrorMoreData);
    return dirty_;
  }

  facade::HResult release_frame() override {
    std::lock_guard lock(state_->mutex);
    // acquired_ is guarded by the state mutex, like take_news.
    if (!acquired_) return kDxgiErrorInvalidCall;
    acquired_ = false;
    return 0;
  }

 private:
  // What changed since the last acquire, as a frame; WAIT_TIMEOUT when nothing did. Locked.
  facade::HrResult<facade::AcquiredFrame> take_news() {
    Graphics::State& s = *state_;
    // A frame still held blocks the next one until release_frame.
    if (acquired_) return std::unexpected(kDxgiErrorInvalidCall);
    const auto mode = s.displays.current_mode(gdi_);
    const auto origin = s.displays.origin(gdi_);
    if (!mode || !origin || mode->pels_width != width_ || mode->pels_height != height_ ||
        *origin != origin_) {
      return std::unexpected(facade::kDxgiErrorAccessLost);
    }
    // This call may render a new animation frame, whose present is gathered just below.
    Desktop* desktop = s.desktop(gdi_);
    if (!desktop) return std::unexpected(facade::kDxgiErrorAccessLost);
    // The first acquire reports the whole desktop and the pointer, whatever the history.
    const bool first = seen_seq_ == 0;
    dirty_.clear();
    moves_.clear();
    bool presented = first;
    if (first) {
      dirty_.push_back({0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)});
    } else {
      for (const auto& p : desktop->presents) {
        if (p.seq <= seen_seq_) continue;
        presented = true;
        dirty_.insert(dirty_.end(), p.dirty.begin(), p.dirty.end());
        moves_.insert(moves_.end(), p.moves.begin(), p.moves.end());
      }
      // For example, seen 10 with front seq 14 means presents 11 to 13 were dropped, so one full
      // rect replaces everything gathered.
      if (!desktop->presents.empty() && desktop->presents.front().seq > seen_seq_ + 1) {
        // Older presents were dropped: report the whole desktop.
        dirty_.assign(1, {0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)});
        moves_.clear();
      }
    }
    // Jumps to the newest present even when nothing was gathered.
    seen_seq_ = desktop->next_seq - 1;
    const bool pointer_moved = first || s.pointer_version != seen_pointer_;
    const bool new_shape = s.shape_version != 0 && s.shape_version != seen_shape_;
    if (!presented && !pointer_moved && !new_shape) {
      return std::unexpected(facade::kDxgiErrorWaitTimeout);
    }
    // Ticks are in 100 ns units. The +1 keeps the value above zero even when the clock reads zero.
    const std::int64_t ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.clock.now().time_since_epoch())
                .count() / 100 + 1;
    facade::AcquiredFrame frame;
    if (presented) {
      frame.info.last_present_time = ticks;
      frame.info.total_metadata_buffer_size =
          static_cast<std::uint32_t>(dirty_.size() * 16 + moves_.size() * 24);
      // A texture is attached only when the desktop changed.
      frame.resource = std::make_shared<Resource>(desktop->scene->image());
    }
    if (pointer_moved || new_shape) {
      frame.info.last_mouse_update_time = ticks;
      // The position is local to this output and is reported even when outside it. For example,
      // origin (1920,0) and pointer (100,100) give (-1820,100), which is invisible.
      const facade::PointL local{s.pointer.x - origin_.x, s.pointer.y - origin_.y};
      frame.info.pointer_visible = s.pointer_visible && local.x >= 0 && local.y >= 0 &&
                                   local.x < static_cast<std::int32_t>(width_) &&
                                   local.y < static_cast<std::int32_t>(height_);
      frame.info.pointer_position = local;
      seen_pointer_ = s.pointer_version;
    }
    if (new_shape) {
      frame.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(s.shape_bytes.size());
      shape_info_ = s.shape_info;
      shape_bytes_ = s.shape_bytes;
      seen_shape_ = s.shape_version;
    }
    // Held until release_frame clears it.
    acquired_ = true;
    return frame;
  }

  std::shared_ptr<Graphics::State> state_;
  std::u16string gdi_;
  std::uint32_t width_;
  std::uint32_t height_;
  facade::PointL origin_;
  std::uint64_t seen_seq_ = 0;
  std::uint64_t seen_pointer_ = 0;
  std::uint64_t seen_shape_ = 0;
  bool acquired_ = false;
  std::vector<facade::RectL> dirty_;
  std::vector<facade::MoveRect> moves_;
  facade::PointerShapeInfo shape_info_;
  std::vector<std::uint8_t> shape_bytes_;
};

}  // namespace

Graphics::Graphics(DisplaySystem& displays, CallLog& calls, vexa::Clock& clock)
    : state_(std::make_shared<State>(displays, calls, clock)) {}

Graphics::~Graphics() = default;

void Graphics::set_animated(bool on) {
  // Waking sleepers makes them recompute next_drawing. epoch is not reset, so re-enabling jumps
  // straight to the current frame.
  std::lock_guard lock(state_->mutex);
  state_->animated = on;
  state_->changed();
}

void Graphics::set_scene(std::u16string_view output, SceneKind kind) {
  // Takes effect on the next desktop() call, which remakes the scene of that output.
  std::lock_guard lock(state_->mutex);
  state_->scene_kinds[std::u16string(output)] = kind;
  state_->changed();
}

void Graphics::paint(std::u16string_view output, facade::RectL rect, std::uint32_t argb) {
  std::lock_guard lock(state_->mutex);
  Desktop* d = state_->desktop(std::u16string(output));
  if (!d) return;
  // The rect returned by fill becomes the present's only dirty rect.
  state_->push(*d, {d->scene->fill(rect, argb)}, {});
}

void Graphics::present(std::u16string_view output, std::vector<facade::RectL> dirty,
                       std::vector<facade::MoveRect> moves) {
  std::lock_guard lock(state_->mutex);
  Desktop* d = state_->desktop(std::u16string(output));
  if (!d) return;
  state_->push(*d, std::move(dirty), std::move(moves));
}

void Graphics::set_pointer(facade::PointL position, bool visible) {
  std::lock_guard lock(state_->mutex);
  state_->pointer = position;
  state_->pointer_visible = visible;
  // Each call bumps the version, even with the same values, so duplications report a pointer
  // update.
  ++state_->pointer_version;
  state_->changed();
}

void Graphics::set_pointer_shape(facade::PointerShapeInfo info, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->shape_info = info;
  state_->shape_bytes = std::move(bytes);
  ++state_->shape_version;
  state_->changed();
}

void Graphics::layout_changed() {
  std::lock_guard lock(state_->mutex);
  // Wakes waiters so they recheck mode and origin, and they return access lost if either moved.
  state_->changed();
}

void Graphics::set_video_encoder_bind(bool allowed) {
  std::lock_guard lock(state_->mutex);
  state_->quirks.video_encoder_bind = allowed;
}

void Graphics::set_video_context1(bool offered) {
  std::lock_guard lock(state_->mutex);
  state_->quirks.video_context1 = offered;
}

std::chrono::nanoseconds Graphics::drawing_time() {
  std::lock_guard lock(state_->mutex);
  return state_->drawing;
}

std::chrono::nanoseconds Graphics::gpu_work_time() { return state_->gpu_work.total(); }

// Reads only existing desktops without calling desktop(): no animation step happens, and outputs
// never shown return nullopt. Copying row by row drops any pitch padding beyond width*4 bytes.
std::optional<DesktopImage> Graphics::snapshot(std::u16string_view output) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->desktops.find(std::u16string(output));
  if (it == state_->desktops.end() || !it->second.scene) return std::nullopt;
  const CpuTexture& t = *it->second.scene->image();
  DesktopImage image{t.desc().width, t.desc().height, {}};
  image.bgra.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::copy_n(t.data() + std::size_t{y} * t.pitch(), std::size_t{image.width} * 4,
                image.bgra.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * image.width * 4));
  }
  return image;
}

facade::HrResult<std::shared_ptr<facade::D3dDevice>> Graphics::d3d11_create_device(
    facade::DxgiAdapter& adapter, std::uint32_t flags, std::span<const std::uint32_t> levels) {
  // Flags are logged in uppercase hex; for example, 0x20 logs as "0x20".
  if (state_->calls.enter(Call::D3D11CreateDevice, fmt::format("0x{:X}", flags))) {
    return std::unexpected(facade::kEFail);
  }
  const auto index = emulated_adapter_index(adapter);
  // The adapter must be emulated, and at least one feature level must be given.
  if (!index || levels.empty()) return std::unexpected(facade::kEInvalidArg);
  const auto luid = state_->displays.enumerated_luid(*index);
  if (!luid) return std::unexpected(facade::kDxgiErrorDeviceRemoved);
  std::lock_guard lock(state_->mutex);
  // The device shares the state's GPU work counter and gets the quirks set so far.
  return std::make_shared<CpuDevice>(state_->calls, state_->gpu_work, *luid, state_->quirks);
}

facade::HrResult<std::unique_ptr<facade::OutputDuplication>> Graphics::duplicate(
    facade::DxgiOutputPort& output, facade::D3dDevice& device, Call call) {
  const auto desc = emulated_output_desc(output);
  if (state_->calls.enter(call, desc ? windows::utf16_to_utf8(gdi_of(*desc)) : std::string())) {
    return std::unexpected(facade::kEFail);
  }
  if (!desc || !desc->attached_to_desktop) return std::unexpected(facade::kEInvalidArg);
  // The device must come from the adapter that lists the output.
  const auto* cpu = dynamic_cast<const CpuDevice*>(&device);
  const auto listed_by = emulated_output_adapter(output);
  // The check compares the device's LUID with the LUID of the adapter that enumerated the output.
  if (!cpu || !listed_by || cpu->luid() != *listed_by) return std::unexpected(facade::kEInvalidArg);
  const std::u16string gdi = gdi_of(*desc);
  const auto mode = state_->displays.current_mode(gdi);
  const auto origin = state_->displays.origin(gdi);
  if (!mode || !origin) return std::unexpected(facade::kEInvalidArg);
  std::lock_guard lock(state_->mutex);
  (void)state_->desktop(gdi);
  return std::make_unique<Duplication>(state_, gdi, mode->pels_width, mode->pels_height, *origin);
}

facade::HrResult<std::unique_ptr<facade::OutputDuplication>> Graphics::duplicate_output1(
    facade::DxgiOutputPort& output, facade::D3dDevice& device,
    std::span<const std::uint32_t> formats) {
  // The BGRA format must be among the offered formats.
  if (std::find(formats.begin(), formats.end(), facade::kFormatB8G8R8A8Unorm) == formats.end()) {
    return std::unexpected(facade::kEInvalidArg);
  }
  return duplicate(output, device, Call::DuplicateOutput1);
}

facade::HrResult<std::unique_ptr<facade::OutputDuplication>> Graphics::duplicate_output(
    facade::DxgiOutputPort& output, facade::D3dDevice& device) {
  return duplicate(output, device, Call::DuplicateOutput);
}

facade::CompileOutput Graphics::d3d_compile(std::string_view source, std::string_view entry,
                                            std::string_view profile) {
  const bool fails = state_->calls.enter(Call::D3DCompile, fmt::format("{} {}", entry, profile));
  // The source must contain the text " entry(". For example, "float4 main(" matches entry main,
  // but "float4 main (" does not. The output is a text placeholder naming profile and entry.
  if (fails || source.find(fmt::format(" {}(", entry)) == std::string_view::npos) {
    const std::string message = fmt::format("error X3501: '{}': entrypoint not found", entry);
    return facade::CompileOutput{facade::kEFail, std::nullopt,
                                 std::vector<std::uint8_t>(message.begin(), message.end())};
  }
  const std::string code = fmt::format("DXBC {} {}", profile, entry);
  return facade::CompileOutput{0, std::vector<std::uint8_t>(code.begin(), code.end()),
                               std::nullopt};
}

std::optional<std::string> Graphics::system_message(facade::HResult code) {
  // Fixed Spanish texts for six codes; any other code gives nullopt.
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80004005: return "Error no especificado";
    case 0x80070057: return "El parámetro no es correcto.";
    case 0x80004002: return "No se admite esta interfaz";
    case 0x8007000E: return "No hay suficiente memoria para completar esta operación.";
    case 0x887A0026: return "Se perdió el acceso a la salida duplicada.";
    case 0x887A0002: return "No se encontró el objeto.";
    default: return std::nullopt;
  }
}

}  // namespace vexa_os::emulated
