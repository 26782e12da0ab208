/*
 * Checks that phone and host control messages encode and decode both ways. Each message is a
 * std::variant whose first byte on the wire is the alternative's index as a varint, followed by
 * its fields in Writer encodings. Golden tables pin exact bytes, and one-sample-per-variant lists
 * prove every alternative round-trips and keeps its index. Truncated and malformed inputs must
 * come back as WireError::unreadable with the matching DecodeFault. Framing, trailing bytes,
 * reason bytes outside their enums and peer_platform parsing get their own tests. ByteBuilder from
 * the shared test header assembles byte strings from integers and length-prefixed texts.
 */
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexa_remote/wire_control.h"
#include "wire_test_bytes.h"

namespace vexa_remote::wire {
namespace {

using testing::ByteBuilder;
using testing::Bytes;
namespace pm = phone_message;
namespace hm = host_message;

// Every byte differs (0xA0 to 0xBF), so a shifted or reordered copy of the 32-byte field fails the
// comparison.
std::array<std::uint8_t, 32> counting_mac() {
  std::array<std::uint8_t, 32> mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<std::uint8_t>(0xA0 + i);
  return mac;
}

// The same row checks both directions: encoding message must give bytes, and decoding bytes must
// give message.
template <class Message>
struct Golden {
  const char* name;
  Message message;
  Bytes bytes;
};

// Built once on first call and returned by reference. In Hello, 0x00 is the variant index, 0x05
// the version and 0x0A the length of the 10-character platform text. The trailing 0x02 is the
// codec count, followed by the two codec indices and four zero bytes for the last four fields.
const std::vector<Golden<PhoneMessage>>& phone_goldens() {
  static const std::vector<Golden<PhoneMessage>> cases = {
      {"Hello android/14 Pixel",
       pm::Hello{5, "android/14", "Pixel", {Codec::H264, Codec::Hevc}, 0, 0, 0, false},
       ByteBuilder() << std::initializer_list<int>{0x00, 0x05, 0x0A} << "android/14" << std::initializer_list<int>{0x05}
                     << "Pixel" << std::initializer_list<int>{0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"AudioRequest empty", pm::AudioRequest{}, {0x0E, 0x00}},
      {"AudioRequest Opus", pm::AudioRequest{{AudioCodec::Opus}}, {0x0E, 0x01, 0x00}},
      {"Start 3", pm::Start{3}, {0x11, 0x03}},
      {"StreamMode Focused", pm::StreamMode{1, ViewMode::Focused}, {0x06, 0x01, 0x02}},
      {"Ping 300", pm::Ping{300}, {0x0C, 0xAC, 0x02}},
      {"Arrange one display",
       pm::Arrange{{DisplayPlacement{2, 0.5F, 0.25F, 1.0F, -1.0F}}},
       {0x10, 0x01, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80,
        0xBF}},
  };
  return cases;
}

// In AudioFormat, 48000 encodes as 80 F7 02 and 240 as F0 01. In Displays, 1920 is 80 0F, 1080 is
// B8 08 and the zigzag i32 -1920 is FF 1D.
const std::vector<Golden<HostMessage>>& host_goldens() {
  static const std::vector<Golden<HostMessage>> cases = {
      {"Hello PC",
       hm::Hello{5, "PC", Os::Windows, true, {"10.0.0.5:47820"}, true},
       ByteBuilder() << std::initializer_list<int>{0x00, 0x05, 0x02} << "PC"
                     << std::initializer_list<int>{0x01, 0x01, 0x01, 0x0E} << "10.0.0.5:47820"
                     << std::initializer_list<int>{0x01}},
      {"Pong 300", hm::Pong{300}, {0x09, 0xAC, 0x02}},
      {"AudioFormat Opus 48000 2 240", hm::AudioFormat{AudioCodec::Opus, 48000, 2, 240},
       {0x0B, 0x00, 0x80, 0xF7, 0x02, 0x02, 0xF0, 0x01}},
      {"Displays at x -1920",
       hm::Displays{{DisplayRecord{1, "A", 1920, 1080, 60, DisplayKind::Physical, true, -1920, 0, 1920, 1080}}, false},
       ByteBuilder() << std::initializer_list<int>{0x05, 0x01, 0x01, 0x01} << "A"
                     << std::initializer_list<int>{0x80, 0x0F, 0xB8, 0x08, 0x3C, 0x00, 0x01, 0xFF, 0x1D, 0x00, 0x80,
                                                   0x0F, 0xB8, 0x08, 0x00}},
      {"Refuse replaced", hm::Refuse{EndReason::Replaced}, {0x0A, 0x02}},
  };
  return cases;
}

TEST(WireControl, PhoneGoldenBytesRoundTrip) {
  for (const auto& c : phone_goldens()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_phone_message(c.message), c.bytes);
    const auto decoded = decode_phone_message(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(WireControl, HostGoldenBytesRoundTrip) {
  for (const auto& c : host_goldens()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_host_message(c.message), c.bytes);
    const auto decoded = decode_host_message(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, c.message);
  }
}

// A frame is the body's length as four little-endian bytes, then the body. The 3-byte Pong body 09
// AC 02 gets the prefix 03 00 00 00.
TEST(WireControl, PongLeavesAsOneSevenByteFrame) {
  EXPECT_EQ(frame_host_message(hm::Pong{300}), (Bytes{0x03, 0x00, 0x00, 0x00, 0x09, 0xAC, 0x02}));
  EXPECT_EQ(frame_phone_message(pm::Start{3}), (Bytes{0x02, 0x00, 0x00, 0x00, 0x11, 0x03}));
}

// One sample per variant, in wire order, with non-zero fields wherever a field exists.
std::vector<PhoneMessage> every_phone_message() {
  // Order must follow the variant's alternatives, because the tests below compare each position
  // with index(). The non-ASCII texts send multi-byte UTF-8 through the text path.
  return {
      pm::Hello{7, "ios/17.4", "Teléfono", {Codec::Av1, Codec::Tiles}, 300, 65535, 9, true},
      pm::PairRequest{},
      pm::PairSpake{Bytes(33, 0x41)},
      pm::PairConfirm{counting_mac()},
      pm::OpenStream{3, 2560, 1440, 120},
      pm::CloseStream{4},
      pm::StreamMode{5, ViewMode::Visible},
      pm::FrameAck{6, 0xFFFFFFFF},
      pm::StreamRequest{7},
      pm::Clipboard{"copiado ✓"},
      pm::AddMonitor{1280, 720, 60},
      pm::RemoveMonitor{8},
      pm::Ping{0xFFFFFFFFFFFFFFFF},
      pm::End{},
      pm::AudioRequest{{AudioCodec::Opus, AudioCodec::Opus}},
      pm::SetResolution{9, 3840, 2160},
      pm::Arrange{{DisplayPlacement{1, 0, 0, 16, 9}, DisplayPlacement{2, 16, 0, 8, 4.5F}}},
      pm::Start{6},
      pm::PcvrStart{"quest-3"},
      pm::MocapStart{},
      pm::MocapData{Bytes{1, 2, 3, 4}},
  };
}

// Negative display coordinates exercise the zigzag fields. A bracketed IPv6 address is included
// alongside IPv4.
std::vector<HostMessage> every_host_message() {
  return {
      hm::Hello{5, "Escritorio", Os::Linux, false, {"10.0.0.5:47820", "[fe80::1]:47820"}, false},
      hm::PairPrompt{},
      hm::PairSpake{Bytes(33, 0x42)},
      hm::PairConfirm{counting_mac()},
      hm::PairFailed{PairFailReason::TooMany},
      hm::Displays{{DisplayRecord{1, "DISPLAY1", 1920, 1080, 60, DisplayKind::Physical, true, 0, 0, 1536, 864},
                    DisplayRecord{5, "Vexaro", 1280, 720, 30, DisplayKind::PhoneMonitor, false, -1280, -720, 1280,
                                  720}},
                   true},
      hm::PointerShape{11, {32, 32, 4, 5}, Bytes(16, 0xCC), {1, 2}},
      hm::PointerShapeId{12},
      hm::Clipboard{"texto del PC"},
      hm::Pong{42},
      hm::Refuse{EndReason::HostStopping},
      hm::AudioFormat{AudioCodec::Opus, 48000, 2, 240},
      hm::AudioStopped{},
      hm::StreamFailed{13},
      hm::Resolutions{14, {Resolution{1920, 1080}, Resolution{1280, 720}}},
      hm::MocapData{Bytes{9, 8, 7}},
  };
}

TEST(WireControl, EveryPhoneVariantHasItsIndexAndRoundTrips) {
  const auto messages = every_phone_message();
  // Matching variant_size_v makes the test fail when an alternative is added without a sample
  // here.
  ASSERT_EQ(messages.size(), std::variant_size_v<PhoneMessage>);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(messages[i].index(), i);
    const Bytes bytes = encode_phone_message(messages[i]);
    ASSERT_FALSE(bytes.empty());
    // The first byte equals the index only while the index is below 128, so it fits one varint
    // byte.
    EXPECT_EQ(bytes[0], i);
    const auto decoded = decode_phone_message(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, messages[i]);
  }
}

TEST(WireControl, EveryHostVariantHasItsIndexAndRoundTrips) {
  const auto messages = every_host_message();
  ASSERT_EQ(messages.size(), std::variant_size_v<HostMessage>);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(messages[i].index(), i);
    const Bytes bytes = encode_host_message(messages[i]);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], i);
    const auto decoded = decode_host_message(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(*decoded, messages[i]);
  }
}

// Cut anywhere before its end, a message never decodes: the decoder runs out of input.
TEST(WireControl, EveryCutMessageIsUnreadable) {
  // Every cut must give this same text, so a truncation may never surface as another fault.
  const std::string expected = "mensaje ilegible: " + std::string(describe(DecodeFault::UnexpectedEnd));
  for (const PhoneMessage& message : every_phone_message()) {
    const Bytes bytes = encode_phone_message(message);
    // Cuts run from 0 bytes, the empty input, up to one byte short of the full message.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      const auto decoded = decode_phone_message(std::span(bytes).first(cut));
      ASSERT_FALSE(decoded.has_value()) << "phone variant " << message.index() << " cut at " << cut;
      EXPECT_EQ(decoded.error().text(), expected);
    }
  }
  for (const HostMessage& message : every_host_message()) {
    const Bytes bytes = encode_host_message(message);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      const auto decoded = decode_host_message(std::span(bytes).first(cut));
      ASSERT_FALSE(decoded.has_value()) << "host variant " << message.index() << " cut at " << cut;
      EXPECT_EQ(decoded.error().text(), expected);
    }
  }
}

TEST(WireControl, TrailingBytesAreIgnored) {
  // Only the bytes Start needs are read. 0xFF and the rest are never looked at, though 0x15 as an
  // index would be out of range.
  const auto decoded = decode_phone_message(Bytes{0x11, 0x03, 0xFF, 0x00, 0x15});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, PhoneMessage(pm::Start{3}));
}

TEST(WireControl, OverLongVariantIndexIsAccepted) {
  // 0x8D 0x00 is a two-byte encoding of 13, the index of End in the variant order above. The index
  // goes through the lenient varint reader.
  const auto decoded = decode_phone_message(Bytes{0x8D, 0x00});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, PhoneMessage(pm::End{}));
}

struct Malformed {
  const char* name;
  Bytes bytes;
  DecodeFault fault;
};

TEST(WireControl, MalformedPhoneMessagesAreUnreadable) {
  // This prefix matches the Hello golden up to the codec list. Each Hello case below appends its
  // own tail.
  const Bytes hello_head = ByteBuilder() << std::initializer_list<int>{0x00, 0x05, 0x0A} << "android/14"
                                         << std::initializer_list<int>{0x05} << "Pixel";
  // Valid phone indices run 0 to 20. 0xFFFFFFFF is a valid u32 but out of range as an index, while
  // a fifth byte of 0x1F breaks the u32 cap first. The huge counts and lengths decode as integers,
  // then fail on input end without allocating.
  const auto cases = std::to_array<Malformed>({
      {"empty body", {}, DecodeFault::UnexpectedEnd},
      {"variant 21", {0x15}, DecodeFault::OutOfRange},
      {"variant 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, DecodeFault::OutOfRange},
      {"variant over the 32-bit cap", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, DecodeFault::BadInteger},
      {"Hello codec 4", ByteBuilder() << hello_head << std::initializer_list<int>{0x02, 0x00, 0x04, 0, 0, 0, 0},
       DecodeFault::OutOfRange},
      {"Hello local_pointer 2", ByteBuilder() << hello_head << std::initializer_list<int>{0x02, 0x00, 0x01, 0, 0, 0, 2},
       DecodeFault::BadBool},
      {"Hello version over the 16-bit cap", {0x00, 0xFF, 0xFF, 0x04}, DecodeFault::BadInteger},
      {"Hello codec count beyond the input", ByteBuilder()
                                                 << hello_head << std::initializer_list<int>{0xFF, 0xFF, 0xFF, 0x7F},
       DecodeFault::UnexpectedEnd},
      {"StreamMode mode 3", {0x06, 0x01, 0x03}, DecodeFault::OutOfRange},
      {"AudioRequest element 1", {0x0E, 0x01, 0x01}, DecodeFault::OutOfRange},
      {"PairConfirm with 31 bytes", (ByteBuilder() << std::initializer_list<int>{0x03}).zeros(31),
       DecodeFault::UnexpectedEnd},
      {"Ping with 11 bytes", {0x0C, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       DecodeFault::BadInteger},
      {"Ping tenth byte 2", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       DecodeFault::BadInteger},
      {"OpenStream width over cap", {0x04, 0x01, 0xFF, 0xFF, 0x04, 0x10, 0x3C}, DecodeFault::BadInteger},
      {"Clipboard invalid UTF-8", {0x09, 0x02, 0xC3, 0x28}, DecodeFault::InvalidUtf8},
      {"Clipboard surrogate", {0x09, 0x03, 0xED, 0xA0, 0x80}, DecodeFault::InvalidUtf8},
      {"PcvrStart text longer than the input", {0x12, 0x05, 0x61}, DecodeFault::UnexpectedEnd},
      {"MocapData huge length", {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       DecodeFault::UnexpectedEnd},
      {"Arrange huge count", {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, DecodeFault::UnexpectedEnd},
      {"Arrange element cut in its floats", {0x10, 0x01, 0x01, 0x00, 0x00}, DecodeFault::UnexpectedEnd},
  });
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_phone_message(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    // The fault must also reach the error's text behind the shared prefix, not only its value.
    EXPECT_EQ(decoded.error(), WireError::unreadable(c.fault));
    EXPECT_EQ(decoded.error().text(), "mensaje ilegible: " + std::string(describe(c.fault)));
  }
}

TEST(WireControl, MalformedHostMessagesAreUnreadable) {
  // Host indices run 0 to 15, so 0x10 is the first index out of range.
  const auto cases = std::to_array<Malformed>({
      {"variant 16", {0x10}, DecodeFault::OutOfRange},
      {"Hello os 3", ByteBuilder() << std::initializer_list<int>{0x00, 0x05, 0x02} << "PC"
                                   << std::initializer_list<int>{0x03, 0x01, 0x00, 0x01},
       DecodeFault::OutOfRange},
      {"Hello paired 2", ByteBuilder() << std::initializer_list<int>{0x00, 0x05, 0x02} << "PC"
                                       << std::initializer_list<int>{0x01, 0x02, 0x00, 0x01},
       DecodeFault::BadBool},
      {"AudioFormat codec 1", {0x0B, 0x01, 0x80, 0xF7, 0x02, 0x02, 0xF0, 0x01}, DecodeFault::OutOfRange},
      {"Displays primary 5", {0x05, 0x01, 0x01, 0x00, 0x01, 0x01, 0x3C, 0x00, 0x05, 0, 0, 0, 0, 0},
       DecodeFault::BadBool},
  });
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_host_message(c.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), WireError::unreadable(c.fault));
  }
}

TEST(WireControl, ReasonBytesOutsideTheirTablesStillDecode) {
  // 8-bit fields: the phone may learn new reasons before this host does.
  const auto refuse = decode_host_message(Bytes{0x0A, 0xC8});
  ASSERT_TRUE(refuse.has_value());
  EXPECT_EQ(static_cast<int>(std::get<hm::Refuse>(*refuse).reason), 200);
  const auto failed = decode_host_message(Bytes{0x04, 0x07});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(static_cast<int>(std::get<hm::PairFailed>(*failed).reason), 7);
}

TEST(WireControl, WireErrorTexts) {
  // 33554433 is 2^25 + 1. The text gives the size in bytes as passed.
  EXPECT_EQ(WireError::too_large(33554433).text(), "mensaje de 33554433 B: pasa el máximo");
  EXPECT_EQ(WireError::unreadable(std::string("x")).text(), "mensaje ilegible: x");
}

TEST(WireControl, PeerPlatform) {
  struct Case {
    const char* platform;
    PhoneOs os;
  };
  const auto cases = std::to_array<Case>({
      {"android/14", PhoneOs::Android},
      {"ios/17.4", PhoneOs::Ios},
      {"ios/", PhoneOs::Ios},
      {"android/", PhoneOs::Android},
      {"ios/17/extra", PhoneOs::Ios},
      {"iOS/17", PhoneOs::None},
      {"Android/14", PhoneOs::None},
      {"androidx/1", PhoneOs::None},
      {"ios", PhoneOs::None},
      {"", PhoneOs::None},
      {"/14", PhoneOs::None},
  });
  // Only the exact lowercase prefixes "android/" and "ios/" match, and anything after the slash is
  // ignored. A missing slash, other letter case or an extra letter before the slash gives None.
  for (const Case& c : cases) EXPECT_EQ(peer_platform(c.platform), c.os) << c.platform;
}

}  // namespace
}  // namespace vexa_remote::wire
