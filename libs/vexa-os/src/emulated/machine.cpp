/*
 * Assembles the emulated Windows machine. The constructor gives each emulated subsystem the shared
 * call log, clock and state directory. It installs one GPU with one standard monitor, active at
 * the desktop origin, and links pointer moves and layout changes to the graphics duplication.
 * api() then exposes the parts as one WindowsApi of references, which are only valid while the
 * Machine lives.
 */
#include "vexa_os/emulated/machine.h"

#include "vexa/base/env.h"
#include "windows/wide_text.h"

namespace vexa_os::emulated {
namespace {

facade::DevMode mode(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  facade::DevMode m;
  // The field mask marks the four members set below as valid.
  m.fields = facade::kDmBitsPerPel | facade::kDmPelsWidth | facade::kDmPelsHeight |
             facade::kDmDisplayFrequency;
  m.bits_per_pel = 32;
  m.pels_width = width;
  m.pels_height = height;
  m.display_frequency = refresh;
  return m;
}

}  // namespace

Machine::Machine(std::filesystem::path state_dir, vexa::Clock& clock)
    : clock_(clock),
      displays_(clock, calls_),
      sudovda_(state_dir, displays_, calls_),
      device_installation_(state_dir, sudovda_, calls_),
      processes_(state_dir),
      programs_(processes_, real_programs_),
      elevation_(calls_, processes_),
      windows_(calls_),
      registry_(state_dir, calls_),
      process_(calls_),
      input_(displays_, calls_),
      clipboard_(calls_),
      audio_(clock, calls_),
      graphics_(displays_, calls_, clock),
      media_(calls_) {
  const std::size_t gpu = displays_.add_adapter(kGpuLuid, 4);
  displays_.add_monitor(gpu, kMonitorTarget, standard_monitor());
  // The monitor's first mode is activated, with its top left at desktop position (0, 0).
  displays_.activate(gpu, kMonitorTarget, 0, {0, 0});
  // SendInput moves the pointer that the duplicated frames show.
  input_.set_pointer_listener(
      [this](facade::PointL position) { graphics_.set_pointer(position, true); });
  // Both listeners capture this, so displays_ and input_ call back into graphics_ of this same
  // Machine.
  displays_.set_layout_listener([this] { graphics_.layout_changed(); });
}

Machine::~Machine() = default;

std::optional<std::filesystem::path> Machine::default_state_dir() {
  const auto local = vexa::env::local_app_data();
  // No state directory is offered when the local application data folder is unknown.
  if (!local) return std::nullopt;
  return *local / "Vexaro" / "emulated-windows";
}

MonitorSpec Machine::standard_monitor() {
  return MonitorSpec{
      .device_path = windows::utf8_to_utf16(
          R"(\\?\DISPLAY#GSM5B7F#5&2a8f0e1&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7})"),
      .modes = {mode(1920, 1080, 60), mode(1920, 1080, 50), mode(1680, 1050, 60),
                mode(1600, 900, 60), mode(1440, 900, 60), mode(1366, 768, 60),
                mode(1280, 1024, 60), mode(1280, 720, 60), mode(1024, 768, 60),
                mode(800, 600, 60)},
      .registry_mode = mode(1920, 1080, 60),
      .dpi = 96,
  };
}

facade::WindowsApi Machine::api() {
  return facade::WindowsApi{
      .display = displays_,
      .display_config = displays_,
      .device = sudovda_,
      .windows = windows_,
      .registry = registry_,
      .process = process_,
      .input = input_,
      .clipboard = clipboard_,
      .audio = audio_,
      .graphics = graphics_,
      .media = media_,
      .elevation = elevation_,
      .driver_setup = device_installation_,
      .clock = clock_,
  };
}

}  // namespace vexa_os::emulated
