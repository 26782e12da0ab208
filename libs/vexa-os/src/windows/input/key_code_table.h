#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vexa_os::windows::input {

// One key: its USB HID usage on the keyboard page and its Windows scan code set 1 (one byte,
// 0xE0xx for extended keys, 0xE11D for Pause). The other platforms' key codes of the shared
// table are not kept: this layer never reads them.
struct KeyCode {
  std::uint16_t usage = 0;
  std::uint16_t scan = 0;
};

inline constexpr std::uint16_t kNoScanCode = 0xFFFF;
inline constexpr std::uint16_t kPauseScanCode = 0xE11D;

// The 126 keys, sorted by usage.
[[nodiscard]] std::span<const KeyCode> key_code_table();

// The scan code of a usage, scanning from the first row; none when the usage has no row.
[[nodiscard]] std::optional<std::uint16_t> scan_code(std::uint16_t usage);

}  // namespace vexa_os::windows::input
