#pragma once

#include <cstdint>
#include <span>

namespace vexa_os::windows::encode {

struct NalScan {
  bool key = false;             // holds a random-access picture
  bool parameter_sets = false;  // SPS and PPS (H.264), or VPS, SPS and PPS (HEVC)
  friend bool operator==(const NalScan&, const NalScan&) = default;
};

// Looks through the Annex B start codes of `data`.
[[nodiscard]] NalScan scan_nal_units(std::span<const std::uint8_t> data, bool hevc);

}  // namespace vexa_os::windows::encode
