#pragma once

// The SudoVDA control requests and their buffers, byte for byte.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vexa_os/facade/types.h"

namespace vexa_os::windows::vdisplay {

// CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
[[nodiscard]] constexpr std::uint32_t control_code(std::uint32_t function) {
  return (0x22u << 16) | (function << 2);
}
inline constexpr std::uint32_t kIoctlAddMonitor = control_code(0x800);      // 0x222000
inline constexpr std::uint32_t kIoctlRemoveMonitor = control_code(0x801);   // 0x222004
inline constexpr std::uint32_t kIoctlSetRenderAdapter = control_code(0x802);  // 0x222008
inline constexpr std::uint32_t kIoctlPing = control_code(0x888);            // 0x222220
inline constexpr std::uint32_t kIoctlVersion = control_code(0x8FF);         // 0x2223FC

// The driver's device interface class {E5BCC234-1E0C-418A-A0D4-EF8B7501414D}.
inline constexpr facade::Guid kInterfaceClass = {0x34, 0xC2, 0xBC, 0xE5, 0x0C, 0x1E, 0x8A, 0x41,
                                                 0xA0, 0xD4, 0xEF, 0x8B, 0x75, 0x01, 0x41, 0x4D};

inline constexpr std::size_t kAddRequestSize = 56;
inline constexpr std::size_t kAddReplySize = 12;
inline constexpr std::size_t kVersionSize = 4;

using PrintableField = std::array<std::uint8_t, 14>;
using AddRequest = std::array<std::uint8_t, kAddRequestSize>;

// The text's UTF-8 bytes from 32 to 126, the first 13 of them, zero-filled; byte 13 is always 0.
[[nodiscard]] PrintableField printable_ascii(std::string_view text);

// {76657861-726F-0000-XXXX-XXXXXXXXXXXX} with the monitor number in the last eight bytes,
// big-endian.
[[nodiscard]] facade::Guid monitor_guid(std::uint32_t counter);

// "VEXARO" and the number zero-padded to at least four digits.
[[nodiscard]] std::string monitor_serial(std::uint32_t counter);

// The 56-byte add request; a refresh of 0 is sent as 1.
[[nodiscard]] AddRequest add_request(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t refresh, std::string_view name,
                                     std::uint32_t counter);

// The 8-byte LUID input of the render-adapter request: LowPart, then HighPart.
[[nodiscard]] std::array<std::uint8_t, 8> luid_bytes(facade::Luid luid);

// The target id at offset 8 of the 12-byte add reply.
[[nodiscard]] std::uint32_t reply_target_id(const std::array<std::uint8_t, kAddReplySize>& reply);

// True when a monitor device path names the driver's monitor with `target_id`: after
// upper-casing it holds "DISPLAY#SMK" and "UID{target_id}#".
[[nodiscard]] bool is_driver_monitor_path(std::string_view device_path, std::uint32_t target_id);

}  // namespace vexa_os::windows::vdisplay
