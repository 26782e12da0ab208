#include "windows/physical/physical_modes.h"

#include <algorithm>
#include <system_error>

#include "vexa/base/atomic_file.h"
#include "vexa/base/log.h"
#include "windows/numeric.h"
#include "windows/outputs.h"
#include "windows/physical/mode_choice.h"
#include "windows/vdisplay/vda_channel.h"

namespace vexa_os::windows::physical {
namespace {

constexpr std::string_view kLog = "vexa_os::windows::physical";
constexpr std::uint32_t kChangeFields =
    facade::kDmPelsWidth | facade::kDmPelsHeight | facade::kDmDisplayFrequency;  // 0x580000

}  // namespace

std::optional<std::filesystem::path> resolution_marker_path(facade::ProcessApi& process) {
  const auto local = process.environment_variable("LOCALAPPDATA");
  if (!local) return std::nullopt;
  return std::filesystem::path(*local) / "Vexaro" / "resolucion-cambiada";
}

PhysicalModes::PhysicalModes(const facade::WindowsApi& api, vdisplay::VdaChannel& vda)
    : api_(api), vda_(vda) {}

bool PhysicalModes::set_physical_mode(std::uint32_t id, std::uint32_t width,
                                      std::uint32_t height) {
  const auto outputs = enumerate_outputs(api_.display);
  const auto display = std::find_if(outputs.begin(), outputs.end(), [&](const DxgiOutput& o) {
    return o.id == id && !vda_.virtual_monitor_name(o.name());
  });
  if (display == outputs.end()) return false;
  const std::uint32_t wanted_width = round_to_u32(static_cast<float>(width) * display->scale);
  const std::uint32_t wanted_height = round_to_u32(static_cast<float>(height) * display->scale);

  const auto current = api_.display.enum_display_settings(display->name(),
                                                          facade::kEnumCurrentSettings);
  if (!current) return false;
  std::vector<facade::DevMode> modes;
  for (std::uint32_t index = 0;; ++index) {
    auto mode = api_.display.enum_display_settings(display->name(), index);
    if (!mode) break;
    modes.push_back(*mode);
  }
  if (modes.empty()) return false;
  const auto best = choose_mode(*current, modes, wanted_width, wanted_height);
  if (!best) return false;

  // The marker goes first, so a process that ends before the restore leaves it behind.
  if (const auto marker = resolution_marker_path(api_.process)) {
    (void)vexa::write_file_atomic(*marker, "1");
  }
  facade::DevMode mode = modes[*best];
  mode.fields = kChangeFields;
  const bool changed =
      api_.display.change_display_settings_ex(display->name(), &mode) == facade::kDispChangeSuccessful;
  vexa::log::info(kLog, "monitor {}: {}x{} pedido, {}x{} ({})", id, wanted_width, wanted_height,
                  mode.pels_width, mode.pels_height, changed);
  if (changed) {
    std::lock_guard lock(changed_lock_);
    const std::u16string name(display->name());
    if (std::find(changed_modes_.begin(), changed_modes_.end(), name) == changed_modes_.end()) {
      changed_modes_.push_back(name);
    }
  }
  return changed;
}

void PhysicalModes::restore_physical_modes() {
  std::vector<std::u16string> names;
  {
    std::lock_guard lock(changed_lock_);
    names.swap(changed_modes_);
  }
  for (const auto& name : names) (void)api_.display.change_display_settings_ex(name, nullptr);
  if (const auto marker = resolution_marker_path(api_.process)) {
    std::error_code ignored;
    std::filesystem::remove(*marker, ignored);
  }
}

std::vector<std::u16string> PhysicalModes::changed_for_tests() {
  std::lock_guard lock(changed_lock_);
  return changed_modes_;
}

}  // namespace vexa_os::windows::physical
