#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "vexa_os/facade/types.h"

namespace vexa_os::facade {

// Thread: any.
// IDXGIOutput. Released when dropped.
class DxgiOutputPort {
 public:
  virtual ~DxgiOutputPort() = default;
  // GetDesc; none when it fails.
  [[nodiscard]] virtual std::optional<OutputDesc> get_desc() = 0;
};

// Thread: any.
// IDXGIAdapter1. Released when dropped.
class DxgiAdapter {
 public:
  virtual ~DxgiAdapter() = default;
  // GetDesc1; none when it fails.
  [[nodiscard]] virtual std::optional<AdapterDesc> get_desc1() = 0;
  // EnumOutputs; null when it fails (past the last output too).
  [[nodiscard]] virtual std::unique_ptr<DxgiOutputPort> enum_outputs(std::uint32_t index) = 0;
};

// Thread: any.
// IDXGIFactory1. Released when dropped.
class DxgiFactory {
 public:
  virtual ~DxgiFactory() = default;
  // EnumAdapters1; null when it fails (past the last adapter too).
  [[nodiscard]] virtual std::unique_ptr<DxgiAdapter> enum_adapters1(std::uint32_t index) = 0;
};

// Thread: any.
// DXGI and the GDI display-settings calls.
class DisplayApi {
 public:
  virtual ~DisplayApi() = default;
  // CreateDXGIFactory1; null when it fails.
  [[nodiscard]] virtual std::unique_ptr<DxgiFactory> create_dxgi_factory1() = 0;
  // GetDpiForMonitor with MDT_EFFECTIVE_DPI; none when it fails.
  [[nodiscard]] virtual std::optional<Dpi> get_dpi_for_monitor(MonitorHandle monitor) = 0;
  // EnumDisplaySettingsW on a NUL-terminated device name; `index` may be kEnumCurrentSettings.
  // None when it fails.
  [[nodiscard]] virtual std::optional<DevMode> enum_display_settings(std::u16string_view device,
                                                                     std::uint32_t index) = 0;
  // ChangeDisplaySettingsExW(device, mode, NULL, 0, NULL); a null mode returns the display to
  // the mode saved in the registry. Answers the DISP_CHANGE code.
  virtual std::int32_t change_display_settings_ex(std::u16string_view device,
                                                  const DevMode* mode) = 0;
};

}  // namespace vexa_os::facade
