/*
 * Pins the byte layout of the requests sent to the virtual display driver and the helpers that
 * build them. These are control codes, 14-byte printable text fields, monitor serials and GUIDs,
 * LUID encoding, reply parsing and matching the driver's monitor device paths.
 */
#include "windows/vdisplay/requests.h"

#include <gtest/gtest.h>

namespace vexa_os::windows::vdisplay {
namespace {

// Reads the field as a NUL-terminated string, relying on the NUL at index 13 that the test below
// checks.
std::string field_text(const PrintableField& field) {
  return std::string(reinterpret_cast<const char*>(field.data()));
}

TEST(Requests, ControlCodes) {
  EXPECT_EQ(kIoctlAddMonitor, 0x222000u);
  EXPECT_EQ(kIoctlRemoveMonitor, 0x222004u);
  EXPECT_EQ(kIoctlSetRenderAdapter, 0x222008u);
  EXPECT_EQ(kIoctlPing, 0x222220u);
  EXPECT_EQ(kIoctlVersion, 0x2223FCu);
}

TEST(Requests, PrintableAscii) {
  struct Case {
    std::string text;
    std::string kept;
  };
  // At most 13 characters are kept so the last byte stays NUL. Bytes outside printable ASCII, such
  // as tab, DEL and both UTF-8 bytes of É, are dropped rather than replaced.
  const Case cases[] = {
      {"Vexaro 3", "Vexaro 3"},
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLM"},
      {"\xC3\x89" "cran 2", "cran 2"},  // both bytes of the É go
      {"a\tb\x7F" "c", "abc"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto field = printable_ascii(c.text);
    EXPECT_EQ(field[13], 0) << c.text;
    EXPECT_EQ(field_text(field), c.kept) << c.text;
    // Every byte after the kept text is zero.
    for (std::size_t i = c.kept.size(); i < field.size(); ++i) EXPECT_EQ(field[i], 0);
  }
}

TEST(Requests, SerialAndGuid) {
  // Ids are padded to four digits, and longer ids are written in full.
  EXPECT_EQ(monitor_serial(1), "VEXARO0001");
  EXPECT_EQ(monitor_serial(7), "VEXARO0007");
  EXPECT_EQ(monitor_serial(12345), "VEXARO12345");
  EXPECT_EQ(field_text(printable_ascii(monitor_serial(12345))), "VEXARO12345");

  // {76657861-726F-0000-0000-000000000001}
  const facade::Guid first = {0x61, 0x78, 0x65, 0x76, 0x6F, 0x72, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(monitor_guid(1), first);
  // The id fills the last eight bytes big-endian: 258 is 0x01, 0x02.
  const auto guid = monitor_guid(258);
  EXPECT_EQ((std::vector<std::uint8_t>(guid.begin() + 8, guid.end())),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x01, 0x02}));
}

TEST(Requests, AddRequestLayout) {
  // The 56 bytes are width, height and refresh as 32-bit little-endian values (1920 is 0x0780,
  // 1080 is 0x0438), then the 16-byte GUID, then the 14-byte name and serial fields.
  const auto request = add_request(1920, 1080, 0, "\xC3\x89" "cran 2", 258);
  const AddRequest expected = {
      0x80, 0x07, 0x00, 0x00,  // width
      0x38, 0x04, 0x00, 0x00,  // height
      0x01, 0x00, 0x00, 0x00,  // refresh 0 goes as 1
      0x61, 0x78, 0x65, 0x76, 0x6F, 0x72, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02,  // GUID of monitor 258
      'c', 'r', 'a', 'n', ' ', '2', 0, 0, 0, 0, 0, 0, 0, 0,                  // name
      'V', 'E', 'X', 'A', 'R', 'O', '0', '2', '5', '8', 0, 0, 0, 0,          // serial
  };
  EXPECT_EQ(request, expected);
  // A nonzero refresh goes into byte 8 as given.
  EXPECT_EQ(add_request(1, 1, 144, "", 1)[8], 144);
}

TEST(Requests, LuidAndReply) {
  // The low part comes first, then the high part, each as four little-endian bytes, so -2 becomes
  // FE FF FF FF.
  EXPECT_EQ(luid_bytes({0x0000D1A3, -2}),
            (std::array<std::uint8_t, 8>{0xA3, 0xD1, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}));
  std::array<std::uint8_t, kAddReplySize> reply{};
  reply[8] = 0x01;
  reply[9] = 0x01;
  // The target id is read little-endian from byte 8: 0x01, 0x01 gives 257.
  EXPECT_EQ(reply_target_id(reply), 257u);
}

TEST(Requests, DriverMonitorPath) {
  struct Case {
    std::string path;
    std::uint32_t target;
    bool matches;
  };
  // Matching ignores case and needs the UID number to equal the target exactly, so UID51 is not
  // target 5. It also needs the driver's hardware id segment, and an empty path never matches.
  const Case cases[] = {
      {R"(\\?\DISPLAY#SMKD1CE#1&28a6823a&2&UID257#{e6f07b5f})", 257, true},
      {R"(\\?\display#smkd1ce#1&28a6823a&2&uid5#{e6f07b5f})", 5, true},
      {R"(\\?\DISPLAY#SMKD1CE#1&28a6823a&2&UID51#{e6f07b5f})", 5, false},
      {R"(\\?\DISPLAY#GSM5B7F#5&2a8f0e1&0&UID257#{e6f07b5f})", 257, false},
      {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_driver_monitor_path(c.path, c.target), c.matches) << c.path;
}

}  // namespace
}  // namespace vexa_os::windows::vdisplay
