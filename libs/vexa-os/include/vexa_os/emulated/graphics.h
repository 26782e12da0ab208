#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "vexa/base/clock.h"
#include "vexa_os/emulated/call_log.h"
#include "vexa_os/emulated/display_system.h"
#include "vexa_os/facade/d3d11.h"

namespace vexa_os::emulated {

// What an output's desktop shows while it moves (Graphics::set_scene). Every kind keeps the
// frame-number barcode along the bottom.
enum class SceneKind {
  Standard,       // a still gradient under a moving bar, a clock and a frame counter: ~3 % changes
  FullMotion,     // a moving gradient with noise, like a video: every pixel changes each frame
  ScrollingText,  // a screen of text that moves up Scene::kScrollRows rows a frame (a move rect)
};

// A desktop image: BGRA rows without padding.
struct DesktopImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

// Thread: any (internally locked).
// The graphics card of the emulated machine: D3D11 devices whose textures live in memory, video
// processors through libswscale, the pointer overlay drawn on the CPU, and Desktop Duplication of
// every active output. Each output shows a scene that moves at the output's refresh rate (a bar,
// a clock, a frame counter and a frame-number barcode, or another SceneKind); a duplication
// reports what changed since its last frame, the pointer, and loses its access when the output's
// mode changes.
class Graphics final : public facade::GraphicsApi {
 public:
  // Everything is borrowed and must outlive the graphics and every object it hands out.
  Graphics(DisplaySystem& displays, CallLog& calls, vexa::Clock& clock);
  ~Graphics() override;
  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;

  // --- what tests and the rest of the machine change ---
  // On (the default), every scene moves at its output's refresh rate; off, desktops change only
  // through paint() and present().
  void set_animated(bool on);
  // The scene of the output with this GDI name, from its next frame on (the output may not exist
  // yet); a change draws its desktop afresh, whole. Standard unless set.
  void set_scene(std::u16string_view output, SceneKind kind);
  // Fills a rectangle (output pixels) of the output with this GDI name with 0xAARRGGBB and presents
  // it as changed.
  void paint(std::u16string_view output, facade::RectL rect, std::uint32_t argb);
  // Presents the output with these rectangles, without changing a pixel.
  void present(std::u16string_view output, std::vector<facade::RectL> dirty,
               std::vector<facade::MoveRect> moves = {});
  // The pointer, in desktop coordinates.
  void set_pointer(facade::PointL position, bool visible);
  void set_pointer_shape(facade::PointerShapeInfo info, std::vector<std::uint8_t> bytes);
  // A display's mode or position may have changed: the duplications look again at once.
  void layout_changed();
  // The card refuses NV12 textures with D3D11_BIND_VIDEO_ENCODER.
  void set_video_encoder_bind(bool allowed);
  // The video context offers no ID3D11VideoContext1, so the driver's colour spaces stay.
  void set_video_context1(bool offered);
  // The current picture of the output; none when it has never been duplicated or painted.
  [[nodiscard]] std::optional<DesktopImage> snapshot(std::u16string_view output);
  // CPU time the animated desktops have spent drawing themselves, on whichever thread asked for a
  // frame: the compositor's work, which on a real PC is not the capture's.
  [[nodiscard]] std::chrono::nanoseconds drawing_time();
  // CPU time the emulated GPU has spent on the capture's copies, blits, colour conversions and
  // pointer draws: a GPU's work on a real PC.
  [[nodiscard]] std::chrono::nanoseconds gpu_work_time();

  // --- facade::GraphicsApi ---
  [[nodiscard]] facade::HrResult<std::shared_ptr<facade::D3dDevice>> d3d11_create_device(
      facade::DxgiAdapter& adapter, std::uint32_t flags,
      std::span<const std::uint32_t> feature_levels) override;
  [[nodiscard]] facade::HrResult<std::unique_ptr<facade::OutputDuplication>> duplicate_output1(
      facade::DxgiOutputPort& output, facade::D3dDevice& device,
      std::span<const std::uint32_t> formats) override;
  [[nodiscard]] facade::HrResult<std::unique_ptr<facade::OutputDuplication>> duplicate_output(
      facade::DxgiOutputPort& output, facade::D3dDevice& device) override;
  [[nodiscard]] facade::CompileOutput d3d_compile(std::string_view source, std::string_view entry,
                                                  std::string_view profile) override;
  [[nodiscard]] std::optional<std::string> system_message(facade::HResult code) override;

  struct State;

 private:
  [[nodiscard]] facade::HrResult<std::unique_ptr<facade::OutputDuplication>> duplicate(
      facade::DxgiOutputPort& output, facade::D3dDevice& device, Call call);

  std::shared_ptr<State> state_;
};

}  // namespace vexa_os::emulated
