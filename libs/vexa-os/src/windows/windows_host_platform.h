#pragma once

#include <memory>

#include "vexa_os/facade/windows_api.h"
#include "vexa_os/host_platform.h"

namespace vexa_os::windows {

namespace vdisplay {
class VdaChannel;
}
namespace physical {
class PhysicalModes;
}
namespace input {
struct InputState;
}

// Thread: any.
// The Windows HostPlatform. It keeps no state of its own beyond what the layer shares with it.
class WindowsHostPlatform final : public HostPlatform {
 public:
  // `api` is borrowed; `owner` keeps `vda` and `modes` alive for as long as this object lives.
  WindowsHostPlatform(const facade::WindowsApi& api, std::shared_ptr<const void> owner,
                      vdisplay::VdaChannel& vda, physical::PhysicalModes& modes);

  [[nodiscard]] Os os() override;
  [[nodiscard]] std::string host_name() override;
  [[nodiscard]] std::vector<DisplayInfo> displays() override;
  [[nodiscard]] std::vector<Codec> hardware_codecs() override;
  [[nodiscard]] vexa::Result<vexa::WorkerHandle> start_capture(std::uint32_t display,
                                                               CaptureOptions options,
                                                               FrameSink sink) override;
  [[nodiscard]] vexa::Result<std::unique_ptr<VideoEncoder>> open_encoder(
      Codec codec, std::uint16_t width, std::uint16_t height, std::uint8_t fps,
      std::uint32_t bitrate) override;
  [[nodiscard]] std::unique_ptr<InputInjector> input() override;
  [[nodiscard]] std::unique_ptr<ClipboardAccess> clipboard() override;
  [[nodiscard]] std::unique_ptr<PointerSource> pointer_source() override;
  [[nodiscard]] std::unique_ptr<VirtualDisplays> virtual_displays() override;
  [[nodiscard]] bool set_physical_mode(std::uint32_t display, std::uint32_t width,
                                       std::uint32_t height) override;
  [[nodiscard]] std::vector<DisplayMode> display_modes(std::uint32_t display) override;
  void restore_physical_modes() override;
  [[nodiscard]] vexa::Result<vexa::WorkerHandle> start_audio(AudioSink sink) override;

 private:
  facade::WindowsApi api_;
  std::shared_ptr<const void> owner_;
  vdisplay::VdaChannel& vda_;
  physical::PhysicalModes& modes_;
  // Held keys and buttons, shared by every injector this object hands out.
  std::shared_ptr<input::InputState> input_state_;
};

}  // namespace vexa_os::windows
