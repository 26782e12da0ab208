/*
 * Implements the host platform for Windows by passing each request to the matching free function
 * or helper object, together with the parts of the WindowsApi facade that request needs. The
 * virtual-display channel and the physical-mode keeper are references shared with the layer that
 * built this object, and `owner_` keeps them alive. The only state created here is the input
 * state, which goes to every injector handed out.
 */
#include "windows/windows_host_platform.h"

#include <utility>

#include "windows/audio/audio_capture.h"
#include "windows/clipboard/windows_clipboard.h"
#include "windows/input/input_state.h"
#include "windows/input/send_input_injector.h"
#include "windows/capture_loop.h"
#include "windows/encode/hardware_encoder.h"
#include "windows/encode/probe.h"
#include "windows/outputs.h"
#include "windows/physical/physical_modes.h"
#include "windows/vdisplay/vda_channel.h"
#include "windows/vdisplay/vda_virtual_displays.h"
#include "windows/wide_text.h"

namespace vexa_os::windows {

WindowsHostPlatform::WindowsHostPlatform(const facade::WindowsApi& api,
                                         std::shared_ptr<const void> owner,
                                         vdisplay::VdaChannel& vda, physical::PhysicalModes& modes)
    : api_(api),
      owner_(std::move(owner)),
      vda_(vda),
      modes_(modes),
      input_state_(std::make_shared<input::InputState>()) {}

Os WindowsHostPlatform::os() { return Os::Windows; }

std::string WindowsHostPlatform::host_name() {
  auto name = api_.process.environment_variable("COMPUTERNAME");
  // Falls back to "PC" when the COMPUTERNAME variable cannot be read.
  return name ? std::move(*name) : std::string("PC");
}

std::vector<DisplayInfo> WindowsHostPlatform::displays() {
  return windows::displays(api_.display, vda_);
}

std::vector<Codec> WindowsHostPlatform::hardware_codecs() {
  return encode::hardware_codecs(api_.display, api_.media);
}

vexa::Result<vexa::WorkerHandle> WindowsHostPlatform::start_capture(std::uint32_t display,
                                                                    CaptureOptions options,
                                                                    FrameSink sink) {
  // Each call starts a new capture worker on the chosen display; this object keeps no record of
  // it.
  return windows::start_capture(CaptureApi{api_.display, api_.graphics, api_.clock}, display,
                                options, std::move(sink));
}

vexa::Result<std::unique_ptr<VideoEncoder>> WindowsHostPlatform::open_encoder(
    Codec codec, std::uint16_t width, std::uint16_t height, std::uint8_t fps,
    std::uint32_t bitrate) {
  // Only H.264 and HEVC go to the hardware encoder. Any other codec is refused with an error
  // naming it, before any encoder is built.
  if (codec != Codec::H264 && codec != Codec::Hevc) {
    return vexa::fail("{} no se comprime por hardware", to_text(codec));
  }
  return std::make_unique<encode::HardwareEncoder>(
      encode::EncodeApi{api_.media, api_.graphics, api_.clock}, codec, width, height, fps,
      bitrate);
}

std::unique_ptr<InputInjector> WindowsHostPlatform::input() {
  // A new injector on each call, each given the same input_state_ pointer rather than a fresh one.
  return std::make_unique<input::SendInputInjector>(api_.display, api_.input, input_state_);
}

std::unique_ptr<ClipboardAccess> WindowsHostPlatform::clipboard() {
  return std::make_unique<clipboard::WindowsClipboard>(api_.clipboard);
}

// No pointer source is offered; callers always get nullptr.
std::unique_ptr<PointerSource> WindowsHostPlatform::pointer_source() { return nullptr; }

std::unique_ptr<VirtualDisplays> WindowsHostPlatform::virtual_displays() {
  // The device is asked for on every call. When it cannot be opened there are no virtual displays,
  // and nullptr is returned.
  if (!vda_.open_vda_device()) return nullptr;
  // owner_ is passed on so that the displays object keeps the channel alive, even if this platform
  // is destroyed first.
  return std::make_unique<vdisplay::VdaVirtualDisplays>(api_, owner_, vda_);
}

bool WindowsHostPlatform::set_physical_mode(std::uint32_t display, std::uint32_t width,
                                            std::uint32_t height) {
  // Delegated to the mode keeper shared with the layer; restore_physical_modes later calls into
  // the same keeper.
  return modes_.set_physical_mode(display, width, height);
}

// Lists no modes, whatever display is asked for.
std::vector<DisplayMode> WindowsHostPlatform::display_modes(std::uint32_t) { return {}; }

void WindowsHostPlatform::restore_physical_modes() { modes_.restore_physical_modes(); }

vexa::Result<vexa::WorkerHandle> WindowsHostPlatform::start_audio(AudioSink sink) {
  return audio::start_audio(api_.audio, api_.clock, std::move(sink));
}

}  // namespace vexa_os::windows
