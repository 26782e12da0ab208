/*
 * Checks the byte codec of the wire Writer and Reader. Integers are 7-bit varints with a cap on
 * byte count and on the last byte, and i32 values are zigzag-mapped first. Bools must be 0 or 1,
 * and floats are four little-endian bytes. Texts and lists carry a varint length, and texts must
 * be well-formed UTF-8. Once a Reader records a fault it keeps that first fault, and later reads
 * return empty values. Lists neither reserve space for an impossible count nor keep elements read
 * before a fault.
 */
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vexa_remote/wire_reader.h"
#include "vexa_remote/wire_writer.h"

namespace vexa_remote::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Picks which Writer and Reader method a table row goes through.
enum class Width { U16, U32, U64, I32 };

// Each row uses only one of the two value fields, chosen by width. The other field stays zero.
struct IntCase {
  Width width;
  std::uint64_t unsigned_value;  // for U16/U32/U64
  std::int32_t signed_value;     // for I32
  Bytes bytes;
};

// The casts narrow the 64-bit field to the width under test. Every row's value fits that width, so
// nothing is lost.
void write_int(Writer& w, const IntCase& c) {
  switch (c.width) {
    case Width::U16:
      w.u16(static_cast<std::uint16_t>(c.unsigned_value));
      break;
    case Width::U32:
      w.u32(static_cast<std::uint32_t>(c.unsigned_value));
      break;
    case Width::U64:
      w.u64(c.unsigned_value);
      break;
    case Width::I32:
      w.i32(c.signed_value);
      break;
  }
}

// Reads one integer of the case's width; returns it as (unsigned, signed).
std::pair<std::uint64_t, std::int32_t> read_int(Reader& r, Width width) {
  switch (width) {
    case Width::U16:
      return {r.u16(), 0};
    case Width::U32:
      return {r.u32(), 0};
    case Width::U64:
      return {r.u64(), 0};
    case Width::I32:
      return {0, r.i32()};
  }
  // Reached only if width holds a value outside the four enumerators.
  return {0, 0};
}

// Canonical (shortest) encodings: written exactly so, and read back to the same value.
TEST(WireCodec, IntegersEncodeShortestAndReadBack) {
  // A varint stores seven bits per byte, low bits first, with 0x80 set on every byte but the last.
  // For 300: 300 & 0x7F = 0x2C, giving 0xAC; then 300 >> 7 = 2 gives 0x02. i32 is zigzag-mapped
  // first: n >= 0 becomes 2n and n < 0 becomes -2n-1. So -1920 becomes 3839, which encodes as 0xFF
  // 0x1D.
  const auto cases = std::to_array<IntCase>({
      {Width::U16, 0, 0, {0x00}},
      {Width::U16, 127, 0, {0x7F}},
      {Width::U16, 128, 0, {0x80, 0x01}},
      {Width::U16, 300, 0, {0xAC, 0x02}},
      {Width::U16, 65535, 0, {0xFF, 0xFF, 0x03}},
      {Width::U32, 48000, 0, {0x80, 0xF7, 0x02}},
      {Width::U32, 0xFFFFFFFF, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {Width::U64, 300, 0, {0xAC, 0x02}},
      {Width::U64, std::numeric_limits<std::uint64_t>::max(), 0,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {Width::I32, 0, 0, {0x00}},
      {Width::I32, 0, -1, {0x01}},
      {Width::I32, 0, 1, {0x02}},
      {Width::I32, 0, -2, {0x03}},
      {Width::I32, 0, 2, {0x04}},
      {Width::I32, 0, -3, {0x05}},
      {Width::I32, 0, -1920, {0xFF, 0x1D}},
      {Width::I32, 0, 2147483647, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {Width::I32, 0, std::numeric_limits<std::int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  });
  for (const IntCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.unsigned_value << "/" << c.signed_value);
    Writer w;
    write_int(w, c);
    EXPECT_EQ(w.bytes(), c.bytes);
    Reader r(c.bytes);
    const auto [u, s] = read_int(r, c.width);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0U);
    // I32 rows go through the signed half only, so the unsigned half must stay 0.
    EXPECT_EQ(u, c.width == Width::I32 ? 0 : c.unsigned_value);
    EXPECT_EQ(s, c.signed_value);
  }
}

struct ReadCase {
  const char* name;
  Width width;
  Bytes bytes;
  // Empty means the bytes must decode. Otherwise the Reader must end holding exactly this fault.
  std::optional<DecodeFault> fault;  // none: decodes to `value`
  std::uint64_t value;
};

TEST(WireCodec, IntegerDecoderEnforcesByteCountAndLastByteCap) {
  // Over-long encodings pass while they stay within the width's byte count: 3 for u16, 5 for u32
  // and i32, 10 for u64. The last byte may carry only the bits left over. A u16 has 2 bits left
  // after 14, so its third byte must be at most 0x03. A u32 allows 0x0F and a u64 allows 0x01.
  // Three continuation bytes on a u16 give BadInteger rather than UnexpectedEnd, because the byte
  // count runs out before the input does.
  const auto cases = std::to_array<ReadCase>({
      {"u16 over-long zero", Width::U16, {0x80, 0x00}, std::nullopt, 0},
      {"u32 over-long zero", Width::U32, {0x80, 0x00}, std::nullopt, 0},
      {"u32 five-byte over-long 1", Width::U32, {0x81, 0x80, 0x80, 0x80, 0x00}, std::nullopt, 1},
      {"u16 third byte 0x04", Width::U16, {0xFF, 0xFF, 0x04}, DecodeFault::BadInteger, 0},
      {"u16 three continuations", Width::U16, {0x80, 0x80, 0x80}, DecodeFault::BadInteger, 0},
      {"u16 four bytes", Width::U16, {0x80, 0x80, 0x80, 0x00}, DecodeFault::BadInteger, 0},
      {"u32 fifth byte 0x10", Width::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, DecodeFault::BadInteger, 0},
      {"u32 six bytes", Width::U32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, DecodeFault::BadInteger, 0},
      {"u64 tenth byte 0x02", Width::U64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       DecodeFault::BadInteger, 0},
      {"u64 eleven bytes", Width::U64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       DecodeFault::BadInteger, 0},
      {"i32 fifth byte 0x10", Width::I32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, DecodeFault::BadInteger, 0},
      {"u16 empty", Width::U16, {}, DecodeFault::UnexpectedEnd, 0},
      {"u32 cut after a continuation", Width::U32, {0xFF, 0xFF}, DecodeFault::UnexpectedEnd, 0},
  });
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    const auto [u, s] = read_int(r, c.width);
    EXPECT_EQ(r.fault(), c.fault);
    if (!c.fault) {
      EXPECT_EQ(c.width == Width::I32 ? static_cast<std::uint64_t>(s) : u, c.value);
    }
  }
}

// All 256 byte values are tried. Any byte above 1 is a fault, not true.
TEST(WireCodec, BoolIsZeroOrOne) {
  for (int byte = 0; byte < 256; ++byte) {
    const Bytes bytes{static_cast<std::uint8_t>(byte)};
    Reader r(bytes);
    const bool value = r.boolean();
    if (byte <= 1) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(value, byte == 1);
    } else {
      EXPECT_EQ(r.fault(), DecodeFault::BadBool) << byte;
    }
  }
}

TEST(WireCodec, FloatIsFourLittleEndianBytes) {
  Writer w;
  w.f32(0.5F);
  w.f32(0.25F);
  w.f32(-1.0F);
  // The bytes are IEEE-754 single-precision values, least significant byte first. For example, 0.5
  // is 0x3F000000, stored as 00 00 00 3F.
  const Bytes expected{0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x80, 0xBF};
  ASSERT_EQ(w.bytes(), expected);
  Reader r(expected);
  EXPECT_EQ(r.f32(), 0.5F);
  EXPECT_EQ(r.f32(), 0.25F);
  EXPECT_EQ(r.f32(), -1.0F);
  // A fourth read past the twelve bytes must fault, not return garbage.
  r.f32();
  EXPECT_EQ(r.fault(), DecodeFault::UnexpectedEnd);
}

// text and byte_list write a varint length before their bytes. fixed writes none, so the reader
// must name the size as a template argument.
TEST(WireCodec, TextsAndByteListsCarryTheirLength) {
  Writer w;
  w.text("abc");
  w.byte_list(Bytes{0x00, 0xFF});
  w.fixed(Bytes{0x07, 0x08});
  const Bytes expected{0x03, 0x61, 0x62, 0x63, 0x02, 0x00, 0xFF, 0x07, 0x08};
  ASSERT_EQ(w.bytes(), expected);
  Reader r(expected);
  EXPECT_EQ(r.text(), "abc");
  EXPECT_EQ(r.byte_list(), (Bytes{0x00, 0xFF}));
  EXPECT_EQ((r.fixed<2>()), (std::array<std::uint8_t, 2>{0x07, 0x08}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0U);
}

// The bad bool consumes its byte, leaving 2 of 3. After that, u8 and text return empty values,
// leave the position alone and keep BadBool as the fault.
TEST(WireCodec, FirstFaultSticksAndLaterReadsConsumeNothing) {
  const Bytes bytes{0x02, 0x05, 0x06};
  Reader r(bytes);
  r.boolean();
  EXPECT_EQ(r.u8(), 0);
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.fault(), DecodeFault::BadBool);
  EXPECT_EQ(r.remaining(), 2U);
}

// Eight bytes of 0xFF, each carrying seven one-bits, plus 0x7F set 63 bits. A capacity of 0 shows
// the list failed before any reserve.
TEST(WireCodec, LengthBeyondTheInputFailsWithoutReserving) {
  // A count of 2^63 - 1 elements in a 9-byte input: the list must fail, not reserve.
  const Bytes bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  Reader list_reader(bytes);
  const auto items = list_reader.list<std::uint32_t>([](Reader& r, std::uint32_t& v) { v = r.u32(); });
  EXPECT_EQ(list_reader.fault(), DecodeFault::UnexpectedEnd);
  EXPECT_EQ(items.capacity(), 0U);

  Reader text_reader(bytes);
  EXPECT_EQ(text_reader.text(), "");
  EXPECT_EQ(text_reader.fault(), DecodeFault::UnexpectedEnd);

  Reader bytes_reader(bytes);
  EXPECT_TRUE(bytes_reader.byte_list().empty());
  EXPECT_EQ(bytes_reader.fault(), DecodeFault::UnexpectedEnd);
}

// A count of 2 is followed by element 0x01. The second element, FF FF 04, breaks the u16 last-byte
// cap. The element already read is discarded with the rest of the list.
TEST(WireCodec, ListDropsItsElementsOnAFault) {
  // Two elements announced, the second one a bad integer.
  const Bytes bytes{0x02, 0x01, 0xFF, 0xFF, 0x04};
  Reader r(bytes);
  const auto items = r.list<std::uint16_t>([](Reader& reader, std::uint16_t& v) { v = reader.u16(); });
  EXPECT_EQ(r.fault(), DecodeFault::BadInteger);
  EXPECT_TRUE(items.empty());
}

// variant(n) accepts indices below n: 3 passes against 4, but 2 fails against 2.
TEST(WireCodec, VariantIndexOutsideTheEnumerationIsOutOfRange) {
  const Bytes bytes{0x03, 0x02};
  Reader r(bytes);
  EXPECT_EQ(r.variant(4), 3U);
  EXPECT_TRUE(r.ok());
  r.variant(2);
  EXPECT_EQ(r.fault(), DecodeFault::OutOfRange);
}

struct Utf8Case {
  const char* name;
  Bytes bytes;
  bool valid;
};

TEST(WireCodec, TextMustBeWellFormedUtf8) {
  const auto cases = std::to_array<Utf8Case>({
      {"empty", {}, true},
      {"ascii", {0x61, 0x62}, true},
      {"two bytes", {0xC3, 0xB1}, true},
      {"three bytes", {0xE2, 0x82, 0xAC}, true},
      {"four bytes", {0xF0, 0x9D, 0x84, 0x9E}, true},
      {"last scalar U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, true},
      {"just below the surrogates", {0xED, 0x9F, 0xBF}, true},
      {"just above the surrogates", {0xEE, 0x80, 0x80}, true},
      {"overlong two bytes", {0xC0, 0x80}, false},
      {"overlong C1", {0xC1, 0xBF}, false},
      {"overlong three bytes", {0xE0, 0x80, 0x80}, false},
      {"overlong four bytes", {0xF0, 0x80, 0x80, 0x80}, false},
      {"surrogate", {0xED, 0xA0, 0x80}, false},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
      {"lead F5", {0xF5, 0x80, 0x80, 0x80}, false},
      {"byte FF", {0xFF}, false},
      {"lone continuation", {0x80}, false},
      {"cut two-byte form", {0xC3}, false},
      {"cut three-byte form", {0xE2, 0x82}, false},
      {"bad continuation", {0xC3, 0x28}, false},
  });
  // is_utf8 is checked directly. The bytes are also framed as length plus raw bytes, bypassing
  // Writer::text, so invalid input reaches Reader::text.
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
    Writer w;
    w.length(c.bytes.size());
    w.fixed(c.bytes);
    Reader r(w.bytes());
    const std::string text = r.text();
    if (c.valid) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(text, std::string(c.bytes.begin(), c.bytes.end()));
    } else {
      EXPECT_EQ(r.fault(), DecodeFault::InvalidUtf8);
    }
  }
}

// Each description must be non-empty. Every pair of faults is compared once, so no two may share a
// text.
TEST(WireCodec, FaultsHaveDistinctDescriptions) {
  const auto faults = std::to_array({DecodeFault::UnexpectedEnd, DecodeFault::BadInteger, DecodeFault::BadBool,
                                     DecodeFault::InvalidUtf8, DecodeFault::OutOfRange});
  for (std::size_t i = 0; i < faults.size(); ++i) {
    EXPECT_FALSE(describe(faults[i]).empty());
    for (std::size_t k = i + 1; k < faults.size(); ++k) EXPECT_NE(describe(faults[i]), describe(faults[k]));
  }
}

}  // namespace
}  // namespace vexa_remote::wire
