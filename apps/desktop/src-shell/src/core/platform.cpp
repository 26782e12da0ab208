/*
 * Builds the emulated Windows machine and the Windows layer on top of it, then forwards each
 * accessor to one of the two. create uses the machine's default state folder, or a fixed folder
 * under the temporary directory when there is none, with the system clock and default options.
 */
#include "core/platform.h"

#include "vexa/base/env.h"
#include "vexa_os/emulated/machine.h"

namespace vexaro::platform {

std::shared_ptr<Platform> Platform::create() {
  const auto state_dir = vexa_os::emulated::Machine::default_state_dir().value_or(
      vexa::env::temp_dir() / "Vexaro" / "emulated-windows");
  return std::make_shared<Platform>(state_dir, vexa::SystemClock::get(), Options{});
}

// The order of the members matters: machine_ is built first so layer_ can take its API, and it is
// destroyed after layer_.
Platform::Platform(const std::filesystem::path& state_dir, vexa::Clock& clock, Options options)
    : machine_(std::make_unique<vexa_os::emulated::Machine>(state_dir, clock)),
      layer_(std::make_unique<vexa_os::windows::WindowsLayer>(
          machine_->api(),
          vexa_os::windows::WindowsLayer::Options{.vda_keep_alive = options.vda_keep_alive})) {}

// Defined here, where Machine is a complete type, so the unique_ptr can delete it.
Platform::~Platform() = default;

vexa_os::windows::WindowsLayer& Platform::layer() { return *layer_; }

std::shared_ptr<vexa_os::HostPlatform> Platform::prepare_host_process() {
  return layer_->prepare_host_process();
}

std::uint64_t Platform::count_physical_displays() { return layer_->count_physical_displays(); }

vexa_os::facade::ElevationApi& Platform::elevation() { return machine_->elevation(); }

vexa_os::facade::ProcessApi& Platform::process() { return machine_->process(); }

vexa::process::Runner& Platform::programs() { return machine_->programs(); }

vexa_os::facade::DriverSetupApi& Platform::driver_setup() {
  return machine_->device_installation();
}

vexa_os::emulated::Machine& Platform::machine_for_tests() { return *machine_; }

}  // namespace vexaro::platform
