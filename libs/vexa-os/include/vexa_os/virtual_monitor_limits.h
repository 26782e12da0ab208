#pragma once

// What the program asks of the virtual display driver at most. Requests from a phone or the page
// are checked against these where they arrive: a monitor's frames are captured, converted and
// encoded whole, so its size decides the memory of every view of it.

#include <algorithm>
#include <cstdint>

namespace vexa_os {

// An 8K display (7680 x 4320) in either orientation, in physical pixels.
inline constexpr std::uint32_t kVirtualLongSide = 7680;
inline constexpr std::uint32_t kVirtualShortSide = 4320;
// Hz; 0 stands for the driver's default and is sent as 1.
inline constexpr std::uint8_t kVirtualMaxRefresh = 240;
// The program's own monitors beside the PC's displays.
inline constexpr std::uint64_t kMostVirtualMonitors = 6;

[[nodiscard]] constexpr bool virtual_size_fits(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && std::max(width, height) <= kVirtualLongSide &&
         std::min(width, height) <= kVirtualShortSide;
}

[[nodiscard]] constexpr bool virtual_refresh_fits(std::uint8_t refresh) {
  return refresh <= kVirtualMaxRefresh;
}

}  // namespace vexa_os
