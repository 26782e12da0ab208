#include "windows/windows_host_platform.h"

#include <utility>

#include "windows/outputs.h"
#include "windows/physical/physical_modes.h"
#include "windows/vdisplay/vda_channel.h"
#include "windows/vdisplay/vda_virtual_displays.h"
#include "windows/wide_text.h"

namespace vexa_os::windows {
namespace {

// Holds the place of the SendInput injector: it presses nothing and knows no key.
class InertInjector final : public InputInjector {
 public:
  void pointer_move(std::uint32_t, float, float) override {}
  void pointer_button(std::uint32_t, float, float, PointerButton, bool) override {}
  void pointer_wheel(std::uint32_t, float, float, float, float, bool) override {}
  bool send_key(std::uint16_t, bool) override { return false; }
  void type_text(std::string_view) override {}
  void release_all() override {}
};

}  // namespace

WindowsHostPlatform::WindowsHostPlatform(const facade::WindowsApi& api,
                                         std::shared_ptr<const void> owner,
                                         vdisplay::VdaChannel& vda, physical::PhysicalModes& modes)
    : api_(api), owner_(std::move(owner)), vda_(vda), modes_(modes) {}

Os WindowsHostPlatform::os() { return Os::Windows; }

std::string WindowsHostPlatform::host_name() {
  auto name = api_.process.environment_variable("COMPUTERNAME");
  return name ? std::move(*name) : std::string("PC");
}

std::vector<DisplayInfo> WindowsHostPlatform::displays() {
  return windows::displays(api_.display, vda_);
}

std::vector<Codec> WindowsHostPlatform::hardware_codecs() { return {}; }

vexa::Result<vexa::WorkerHandle> WindowsHostPlatform::start_capture(std::uint32_t display,
                                                                    CaptureOptions, FrameSink) {
  return vexa::fail("captura del monitor {}: sin duplicación de escritorio", display);
}

vexa::Result<std::unique_ptr<VideoEncoder>> WindowsHostPlatform::open_encoder(
    Codec codec, std::uint16_t, std::uint16_t, std::uint8_t, std::uint32_t) {
  return vexa::fail("{} no se comprime por hardware", to_text(codec));
}

std::unique_ptr<InputInjector> WindowsHostPlatform::input() {
  return std::make_unique<InertInjector>();
}

std::unique_ptr<ClipboardAccess> WindowsHostPlatform::clipboard() { return nullptr; }

std::unique_ptr<PointerSource> WindowsHostPlatform::pointer_source() { return nullptr; }

std::unique_ptr<VirtualDisplays> WindowsHostPlatform::virtual_displays() {
  if (!vda_.open_vda_device()) return nullptr;
  return std::make_unique<vdisplay::VdaVirtualDisplays>(api_, owner_, vda_);
}

bool WindowsHostPlatform::set_physical_mode(std::uint32_t display, std::uint32_t width,
                                            std::uint32_t height) {
  return modes_.set_physical_mode(display, width, height);
}

std::vector<DisplayMode> WindowsHostPlatform::display_modes(std::uint32_t) { return {}; }

void WindowsHostPlatform::restore_physical_modes() { modes_.restore_physical_modes(); }

vexa::Result<vexa::WorkerHandle> WindowsHostPlatform::start_audio(AudioSink) {
  return vexa::fail("WASAPI no contestó");
}

}  // namespace vexa_os::windows
