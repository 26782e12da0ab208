/*
 * Table test for scan_nal_units, which reports whether an Annex B buffer holds a key picture and
 * whether it holds parameter sets. Each case gives raw bytes with three- or four-byte start codes,
 * the codec and the expected NalScan. The last cases check that a start code with no header byte
 * after it, and empty input, report nothing.
 */
#include "windows/encode/nal_scan.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexa_os::windows::encode {
namespace {

// expected lists the key flag first, then the parameter-set flag.
struct ScanCase {
  const char* name;
  std::vector<std::uint8_t> data;
  bool hevc;
  NalScan expected;
};

// H.264 header bytes: type in the low 5 bits; HEVC: type in bits 1 to 6.
const std::vector<ScanCase> kCases{
    {"h264 sps pps idr", {0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 9}, false, {true, true}},
    {"h264 idr alone", {0, 0, 0, 1, 0x65, 1, 2, 3}, false, {true, false}},
    {"h264 non-idr", {0, 0, 1, 0x41, 1, 2, 3}, false, {false, false}},
    {"hevc cra alone", {0, 0, 0, 1, 21 << 1, 1, 2}, true, {true, false}},
    {"hevc vps sps pps idr", {0, 0, 1, 32 << 1, 1, 0, 0, 1, 33 << 1, 1, 0, 0, 1, 34 << 1, 1, 0, 0, 1, 19 << 1, 1}, true, {true, true}},
    {"hevc trail", {0, 0, 1, 1 << 1, 1, 2}, true, {false, false}},
    {"start code in the last three bytes", {9, 9, 9, 0, 0, 1}, false, {false, false}},
    {"three bytes", {0, 0, 1}, false, {false, false}},
    {"empty", {}, true, {false, false}},
};

// The case name is printed on failure so a broken row can be found.
TEST(ScanNalUnits, Table) {
  for (const auto& c : kCases) {
    EXPECT_EQ(scan_nal_units(c.data, c.hevc), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vexa_os::windows::encode
