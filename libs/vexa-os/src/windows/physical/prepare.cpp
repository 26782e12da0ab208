#include "windows/physical/prepare.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "windows/outputs.h"
#include "windows/physical/physical_modes.h"
#include "windows/vdisplay/vda_channel.h"

namespace vexa_os::windows::physical {
namespace {

constexpr std::u16string_view kGpuPreferenceKey =
    u"Software\\Microsoft\\DirectX\\UserGpuPreferences";
constexpr std::u16string_view kGpuPreference = u"GpuPreference=1;";

void record_gpu_preference(const facade::WindowsApi& api) {
  const auto executable = api.process.module_file_name();
  if (!executable) return;
  const auto key = api.registry.create_current_user_key(kGpuPreferenceKey);
  if (!key) return;
  // Whatever the user or another tool put there stays.
  if (key->query_value(*executable)) return;
  const auto data = gpu_preference_data();
  (void)key->set_value(*executable, facade::kRegSz, data);
}

}  // namespace

std::array<std::uint8_t, 34> gpu_preference_data() {
  std::array<std::uint8_t, 34> data{};
  for (std::size_t i = 0; i < kGpuPreference.size(); ++i) {
    data[2 * i] = static_cast<std::uint8_t>(kGpuPreference[i] & 0xFF);
    data[2 * i + 1] = static_cast<std::uint8_t>(kGpuPreference[i] >> 8);
  }
  return data;  // the last two bytes are the NUL
}

void prepare_host_process(const facade::WindowsApi& api, vdisplay::VdaChannel& vda) {
  record_gpu_preference(api);
  (void)api.process.set_per_monitor_dpi_awareness_v2();

  const auto marker = resolution_marker_path(api.process);
  std::error_code error;
  if (!marker || !std::filesystem::exists(std::filesystem::symlink_status(*marker, error))) return;
  // Only the marker's existence is known, not which display changed: all physical ones go back.
  for (const auto& output : enumerate_outputs(api.display)) {
    if (vda.virtual_monitor_name(output.name())) continue;
    (void)api.display.change_display_settings_ex(output.name(), nullptr);
  }
  std::filesystem::remove(*marker, error);
}

}  // namespace vexa_os::windows::physical
