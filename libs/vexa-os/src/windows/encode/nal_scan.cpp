/*
 * Scans an Annex B byte stream for 3- and 4-byte start codes, records each NAL unit type it finds,
 * then reports whether the stream has a random-access picture and a full set of parameter sets.
 * The `hevc` flag picks the header layout and the type numbers.
 */
#include "windows/encode/nal_scan.h"

namespace vexa_os::windows::encode {

NalScan scan_nal_units(std::span<const std::uint8_t> data, bool hevc) {
  // One flag per NAL unit type; 64 covers the 6-bit HEVC type field, and the 5-bit H.264 field
  // uses only the first 32.
  bool seen[64] = {};
  std::size_t p = 0;
  while (p + 3 < data.size()) {
    std::size_t header = 0;
    // The 3-byte form is tested first; at the leading zero of 00 00 00 01 the third byte is 0, not
    // 1, so the 4-byte branch catches it.
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      header = p + 3;
    } else if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 1) {
      header = p + 4;
    } else {
      ++p;
      continue;
    }
    // A start code in the last bytes can leave no header byte, so nothing is recorded for it.
    if (header < data.size()) {
      const std::uint8_t h = data[header];
      // For example, 00 00 01 65 in H.264 gives header 0x65, so its type is 0x65 & 0x1F = 5, an
      // IDR slice.
      seen[hevc ? (h >> 1) & 0x3F : h & 0x1F] = true;
    }
    // Scanning resumes at the header byte rather than past the whole unit, so payload bytes are
    // also searched for start codes.
    p = header;
  }
  NalScan scan;
  if (hevc) {
    // HEVC types 16 to 21 are the IRAP pictures; any one of them makes the access unit a key.
    for (int t = 16; t <= 21; ++t) scan.key = scan.key || seen[t];
    scan.parameter_sets = seen[32] && seen[33] && seen[34];
  } else {
    scan.key = seen[5];
    scan.parameter_sets = seen[7] && seen[8];
  }
  return scan;
}

}  // namespace vexa_os::windows::encode
