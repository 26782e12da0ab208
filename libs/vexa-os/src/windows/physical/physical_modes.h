#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vexa_os/facade/windows_api.h"

namespace vexa_os::windows {
namespace vdisplay {
class VdaChannel;
}

namespace physical {

// %LOCALAPPDATA%\Vexaro\resolucion-cambiada: its existence says that a display mode may still be
// changed. None when LOCALAPPDATA is not set.
[[nodiscard]] std::optional<std::filesystem::path> resolution_marker_path(
    facade::ProcessApi& process);

// Thread: any (internally locked); the lock is held only to add a name or take the list.
// Mode changes of the physical displays for a phone, and their undoing.
class PhysicalModes {
 public:
  // `api` and `vda` are borrowed and must outlive this object.
  PhysicalModes(const facade::WindowsApi& api, vdisplay::VdaChannel& vda);

  // Switches the physical display `id` to its listed mode nearest the logical size, dynamically
  // (the registry keeps its mode). True when a mode was applied.
  [[nodiscard]] bool set_physical_mode(std::uint32_t id, std::uint32_t width, std::uint32_t height);
  // Returns every display changed since the last restore to its registry mode and deletes the
  // marker, even when nothing was changed.
  void restore_physical_modes();

  // The device names changed since the last restore, in the order of their first change.
  [[nodiscard]] std::vector<std::u16string> changed_for_tests();

 private:
  facade::WindowsApi api_;
  vdisplay::VdaChannel& vda_;
  std::mutex changed_lock_;
  std::vector<std::u16string> changed_modes_;  // guarded by changed_lock_
};

}  // namespace physical
}  // namespace vexa_os::windows
