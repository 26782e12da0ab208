/*
 * Host-side helpers: text names for the platform enums, packing of capture options into one 64-bit
 * value, a debug line for an audio format, and the choice of the host's data directory from
 * environment values.
 */
#include "vexa_os/host_platform.h"

#include <fmt/format.h>

#include "vexa/base/env.h"
#include "windows/wide_text.h"

namespace vexa_os {

std::string_view to_text(Os os) {
  switch (os) {
    case Os::Mac: return "Mac";
    case Os::Windows: return "Windows";
    case Os::Linux: return "Linux";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string_view to_text(Codec codec) {
  switch (codec) {
    case Codec::H264: return "H264";
    case Codec::Hevc: return "Hevc";
    case Codec::Av1: return "Av1";
    case Codec::Tiles: return "Tiles";
  }
  return "?";
}

std::string_view to_text(SampleKind kind) {
  switch (kind) {
    case SampleKind::F32: return "F32";
    case SampleKind::I16: return "I16";
    case SampleKind::I24: return "I24";
    case SampleKind::I32: return "I32";
    case SampleKind::U8: return "U8";
  }
  return "?";
}

std::string_view to_text(PointerButton button) {
  switch (button) {
    case PointerButton::Left: return "Left";
    case PointerButton::Right: return "Right";
    case PointerButton::Middle: return "Middle";
    case PointerButton::X1: return "X1";
    case PointerButton::X2: return "X2";
  }
  return "?";
}

// Width in bits 0 to 15, height in 16 to 31, fps in 32 to 39, the pointer flag in bit 40.
// 1920×1080 at 60 fps with the pointer gives 1920 | 1080 << 16 | 60 << 32 | 1 << 40; unpack()
// reverses it.
std::uint64_t CaptureOptions::packed() const {
  return std::uint64_t{width} | (std::uint64_t{height} << 16) | (std::uint64_t{fps} << 32) |
         (std::uint64_t{draw_pointer ? 1u : 0u} << 40);
}

CaptureOptions CaptureOptions::unpack(std::uint64_t bits) {
  return CaptureOptions{
      .width = static_cast<std::uint16_t>(bits & 0xFFFF),
      .height = static_cast<std::uint16_t>((bits >> 16) & 0xFFFF),
      .fps = static_cast<std::uint8_t>((bits >> 32) & 0xFF),
      .draw_pointer = ((bits >> 40) & 1) != 0,
  };
}

std::string Format::debug_text() const {
  return fmt::format("Format {{ rate: {}, channels: {}, sample: {}, block: {}, mask: {} }}", rate,
                     channels, to_text(sample), block, mask);
}

// VEXA_HOST_DIR is used as it stands. Otherwise a fixed folder with a "remote" subfolder under
// APPDATA is used, and "./remote" when neither is set. environment is passed in so the choice can
// be made without the real environment.
std::filesystem::path host_data_dir(
    const std::function<std::optional<std::string>(std::string_view)>& environment) {
  if (auto dir = environment("VEXA_HOST_DIR")) return std::filesystem::path(*dir);
  if (auto app_data = environment("APPDATA")) {
    return std::filesystem::path(*app_data) / "Vexaro" / "remote";
  }
  return std::filesystem::path(".") / "remote";
}

std::filesystem::path host_data_dir() {
  return host_data_dir([](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> value;
    // APPDATA comes from the roaming application data folder rather than the variable; other names
    // come from the environment.
    if (name == "APPDATA") {
      if (auto path = vexa::env::roaming_app_data()) value = path->string();
    } else {
      value = vexa::env::get(name);
    }
    // A value that is not valid UTF-8 counts as unset, so the next choice is used.
    if (value && !windows::is_valid_utf8(*value)) return std::nullopt;
    return value;
  });
}

}  // namespace vexa_os
