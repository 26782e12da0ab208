#pragma once

// Plain records of the Windows calls that the platform logic makes. They carry the fields the
// logic reads or writes, with Windows' meaning; a Windows build converts them to and from the
// real structures field by field.

#include <array>
#include <cstdint>
#include <vector>

namespace vexa_os::facade {

// An adapter's locally unique id (LowPart, HighPart).
struct Luid {
  std::uint32_t low_part = 0;
  std::int32_t high_part = 0;
  friend bool operator==(const Luid&, const Luid&) = default;
};

// A GDI device name as DXGI and the display configuration give it: 32 UTF-16 units, NUL-padded.
using DeviceName = std::array<char16_t, 32>;

struct RectL {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const RectL&, const RectL&) = default;
};

struct PointL {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PointL&, const PointL&) = default;
};

// A GUID in its 16 stored bytes (Data1, Data2 and Data3 little-endian, then Data4).
using Guid = std::array<std::uint8_t, 16>;

// --- DXGI and the GDI display settings -------------------------------------------------------

struct AdapterDesc {
  Luid adapter_luid;
};

// Opaque monitor handle (HMONITOR).
using MonitorHandle = std::uint64_t;

struct OutputDesc {
  DeviceName device_name{};
  RectL desktop_coordinates;
  bool attached_to_desktop = false;
  MonitorHandle monitor = 0;
};

struct Dpi {
  std::uint32_t x = 96;
  std::uint32_t y = 96;
};

inline constexpr std::uint32_t kDmBitsPerPel = 0x00040000;
inline constexpr std::uint32_t kDmPelsWidth = 0x00080000;
inline constexpr std::uint32_t kDmPelsHeight = 0x00100000;
inline constexpr std::uint32_t kDmDisplayFrequency = 0x00400000;
inline constexpr std::uint32_t kEnumCurrentSettings = 0xFFFFFFFF;

// DEVMODEW (220 bytes, dmSize 220): the display fields. Fields the logic does not name are copied
// unchanged, so a mode handed back goes "exactly as EnumDisplaySettingsW returned it".
struct DevMode {
  std::uint32_t fields = 0;
  std::uint32_t bits_per_pel = 0;
  std::uint32_t pels_width = 0;
  std::uint32_t pels_height = 0;
  std::uint32_t display_flags = 0;
  std::uint32_t display_frequency = 0;
  std::uint32_t display_orientation = 0;
  std::uint32_t display_fixed_output = 0;
  friend bool operator==(const DevMode&, const DevMode&) = default;
};

// ChangeDisplaySettingsExW results.
inline constexpr std::int32_t kDispChangeSuccessful = 0;
inline constexpr std::int32_t kDispChangeFailed = -1;
inline constexpr std::int32_t kDispChangeBadMode = -2;

// --- Display configuration -------------------------------------------------------------------

inline constexpr std::uint32_t kQdcAllPaths = 0x1;
inline constexpr std::uint32_t kQdcOnlyActivePaths = 0x2;
inline constexpr std::uint32_t kSdcTopologyExtend = 0x4;
inline constexpr std::uint32_t kSdcUseSuppliedDisplayConfig = 0x20;
inline constexpr std::uint32_t kSdcApply = 0x80;
inline constexpr std::uint32_t kSdcAllowChanges = 0x400;
inline constexpr std::uint32_t kPathActive = 0x1;
inline constexpr std::uint32_t kModeIdxInvalid = 0xFFFFFFFF;
inline constexpr std::uint32_t kModeInfoTypeSource = 1;
inline constexpr std::uint32_t kModeInfoTypeTarget = 2;

// Win32 results of the display-configuration calls.
inline constexpr std::int32_t kErrorSuccess = 0;
inline constexpr std::int32_t kErrorInvalidParameter = 87;
inline constexpr std::int32_t kErrorInsufficientBuffer = 122;
inline constexpr std::int32_t kErrorGenFailure = 31;

// DISPLAYCONFIG_PATH_INFO (72 bytes).
struct PathSourceInfo {
  Luid adapter_id;
  std::uint32_t id = 0;
  std::uint32_t mode_info_idx = kModeIdxInvalid;
  std::uint32_t status_flags = 0;
  friend bool operator==(const PathSourceInfo&, const PathSourceInfo&) = default;
};

struct PathTargetInfo {
  Luid adapter_id;
  std::uint32_t id = 0;
  std::uint32_t mode_info_idx = kModeIdxInvalid;
  std::uint32_t output_technology = 0;
  std::uint32_t rotation = 1;
  std::uint32_t scaling = 1;
  std::uint32_t refresh_numerator = 0;
  std::uint32_t refresh_denominator = 0;
  std::uint32_t scan_line_ordering = 0;
  bool target_available = false;
  std::uint32_t status_flags = 0;
  friend bool operator==(const PathTargetInfo&, const PathTargetInfo&) = default;
};

struct PathInfo {
  PathSourceInfo source_info;
  PathTargetInfo target_info;
  std::uint32_t flags = 0;
  friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

// DISPLAYCONFIG_MODE_INFO (64 bytes): a source mode, or a target mode kept opaque.
struct SourceMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = 0;
  PointL position;
  friend bool operator==(const SourceMode&, const SourceMode&) = default;
};

struct ModeInfo {
  std::uint32_t info_type = 0;
  std::uint32_t id = 0;
  Luid adapter_id;
  SourceMode source_mode;                   // meaningful when info_type is source
  std::array<std::uint8_t, 48> target_mode{};  // the target-mode union, passed through
  friend bool operator==(const ModeInfo&, const ModeInfo&) = default;
};

struct BufferSizes {
  std::uint32_t paths = 0;
  std::uint32_t modes = 0;
};

struct DisplayConfig {
  std::vector<PathInfo> paths;
  std::vector<ModeInfo> modes;
};

// --- Windows -----------------------------------------------------------------------------------

using WindowHandle = std::uint64_t;

// WINDOWPLACEMENT (length 44).
struct WindowPlacement {
  std::uint32_t length = 44;
  std::uint32_t flags = 0;
  std::uint32_t show_cmd = 1;
  PointL min_position;
  PointL max_position;
  RectL normal_position;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

}  // namespace vexa_os::facade
