/*
 * Tests the wire helpers that build query and set frames, encode protobuf-style payloads and
 * decode replies into a ControlValue. A frame is a two-byte id, a four-byte length counting what
 * follows it, a four-byte sequence with bit 31 set, then the payload. Consecutive queries take
 * consecutive sequence numbers. Replies are read from a length-delimited block under key 0x22, and
 * decode_control_reply chooses how to read it from the query kind and the control kind.
 */
#include "tarnu/wire.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnu::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a descriptor with the given optional range and levels ids. 0x2710 is the id the Get
// queries below start with, and the kind decides how sets and replies are encoded.
ControlDescriptor descriptor(ControlKind kind, std::optional<std::uint16_t> range_id = std::nullopt,
                             std::optional<std::uint16_t> levels_id = std::nullopt) {
  return {range_id, levels_id, 0x2710, 0x2711, kind, 0};
}

// A ControlValue with the given limits and no current value; as the decode cases show, the fields
// run first field, current value, min, max.
ControlValue limits(float min, float max) { return {0, std::nullopt, min, max}; }

TEST(WireTest, ControlIndexIsExactAndCaseSensitive) {
  // Only the six exact keys map to 0 to 5; any other key, including a case or whitespace variant,
  // gives 6, one past the last index.
  const std::pair<std::string, std::uint8_t> cases[] = {
      {"brightness", 0},      {"dimmer", 1},     {"colorTemperature", 2}, {"screenDistance", 3},
      {"screenSize", 4},      {"frameRateBoost", 5}, {"Brightness", 6},    {"screensize", 6},
      {"", 6},                {"brightness ", 6}, {"contrast", 6},
  };
  for (const auto& [key, index] : cases) EXPECT_EQ(control_index(key), index) << key;
}

TEST(WireTest, QueriesComeRangeLevelsGetWithConsecutiveSequences) {
  struct Case {
    std::string name;
    ControlDescriptor descriptor;
    std::uint32_t first;
    std::vector<ControlQuery> expected;
  };
  // Each query is a 12-byte frame: the query's id, a length of 6, the sequence with bit 31 forced
  // on, then encode_query(0) as 0x18 0x00. Queries come Range, Levels, Get, only for ids the
  // descriptor has, each taking the next sequence. From 0xFFFFFFFF the next two wrap to 0 and 1
  // and show as 0x80000000 and 0x80000001.
  const Case cases[] = {
      {"range and get from 7",
       descriptor(ControlKind::Meters, 0x289F),
       7,
       {{QueryKind::Range, {0x28, 0x9F, 0, 0, 0, 6, 0x80, 0, 0, 7, 0x18, 0}},
        {QueryKind::Get, {0x27, 0x10, 0, 0, 0, 6, 0x80, 0, 0, 8, 0x18, 0}}}},
      {"get alone", descriptor(ControlKind::Toggle), 1, {{QueryKind::Get, {0x27, 0x10, 0, 0, 0, 6, 0x80, 0, 0, 1, 0x18, 0}}}},
      {"all three, wrapping past 2^32 with bit 31 set",
       descriptor(ControlKind::Level, 1, 2),
       0xFFFFFFFF,
       {{QueryKind::Range, {0, 1, 0, 0, 0, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0x18, 0}},
        {QueryKind::Levels, {0, 2, 0, 0, 0, 6, 0x80, 0, 0, 0, 0x18, 0}},
        {QueryKind::Get, {0x27, 0x10, 0, 0, 0, 6, 0x80, 0, 0, 1, 0x18, 0}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(build_control_queries(c.descriptor, c.first), c.expected) << c.name;
}

TEST(WireTest, SetFramesClampAndEncodeByKind) {
  struct Case {
    std::string name;
    ControlKind kind;
    ControlValue control;
    float wanted;
    Bytes payload;
  };
  // A level or toggle is clamped to [min, max], rounded half away from zero (2.5 to 3, 0.7 to 1)
  // and sent as an unsigned varint under 0x08 inside a 0x1A block. A clamped -3 and NaN therefore
  // both go out as 0, and 300 = 2*128 + 44 encodes as 0xAC 0x02. 1e30 saturates to 2^64-1, nine
  // 0xFF bytes and a final 0x01, for a block length of 11. Meters and factors go out as 0x0D plus
  // the float's little-endian bytes: 1.25f is 0x3FA00000, written 00 00 A0 3F. Clamping sends 0.5
  // for 0.1 and 2.0 for infinity, but NaN is not clamped.
  const Case cases[] = {
      {"level rounds half away from zero", ControlKind::Level, limits(0, 10), 2.5f, {0x1A, 0x02, 0x08, 0x03}},
      {"level above max", ControlKind::Level, limits(0, 10), 12, {0x1A, 0x02, 0x08, 0x0A}},
      {"level below zero sends 0", ControlKind::Level, limits(-5, 10), -3, {0x1A, 0x02, 0x08, 0x00}},
      {"level with a two-byte varint", ControlKind::Level, limits(0, 1000), 300, {0x1A, 0x03, 0x08, 0xAC, 0x02}},
      {"NaN level sends 0", ControlKind::Level, limits(0, 10), kNaN, {0x1A, 0x02, 0x08, 0x00}},
      {"toggle is a whole number", ControlKind::Toggle, limits(0, 1), 0.7f, {0x1A, 0x02, 0x08, 0x01}},
      {"huge level saturates at 2^64-1",
       ControlKind::Level,
       limits(0, 1e30f),
       1e30f,
       {0x1A, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"meters as a float", ControlKind::Meters, limits(0.5f, 2), 1.25f, {0x1A, 0x05, 0x0D, 0x00, 0x00, 0xA0, 0x3F}},
      {"factor clamped to min", ControlKind::Factor, limits(0.5f, 2), 0.1f, {0x1A, 0x05, 0x0D, 0x00, 0x00, 0x00, 0x3F}},
      {"infinite wish clamps to max", ControlKind::Factor, limits(0.5f, 2), INFINITY, {0x1A, 0x05, 0x0D, 0, 0, 0, 0x40}},
      {"NaN wish stays NaN", ControlKind::Meters, limits(0.5f, 2), kNaN, {0x1A, 0x05, 0x0D, 0x00, 0x00, 0xC0, 0x7F}},
  };
  for (const Case& c : cases) {
    auto d = descriptor(c.kind);
    d.set_id = 0x0102;
    const auto frame = build_control_set(d, c.control, c.wanted, 9);
    ASSERT_TRUE(frame.has_value()) << c.name;
    // The expected header uses the set id 0x0102, a length of 4 for the sequence plus the payload
    // size, and sequence 9 with bit 31 set.
    Bytes expected = {0x01, 0x02, 0, 0, 0, static_cast<std::uint8_t>(4 + c.payload.size()), 0x80, 0, 0, 9};
    expected.insert(expected.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(*frame, expected) << c.name;
  }
}

TEST(WireTest, SetIsRefusedWhileTheLimitsCannotBound) {
  // A set needs both limits present, neither NaN, and min not above max; otherwise no frame is
  // built for either kind, though min equal to max is accepted.
  const ControlValue refused[] = {
      {0, 5.0f, std::nullopt, 10.0f}, {0, 5.0f, 0.0f, std::nullopt}, {0, 5.0f, kNaN, 10.0f},
      {0, 5.0f, 0.0f, kNaN},          {0, 5.0f, 10.0f, 0.0f}, {0, 5.0f, 5.5f, 5.0f},
  };
  for (const ControlValue& control : refused) {
    EXPECT_EQ(build_control_set(descriptor(ControlKind::Level), control, 5, 1), std::nullopt);
    EXPECT_EQ(build_control_set(descriptor(ControlKind::Meters), control, 5, 1), std::nullopt);
  }
  EXPECT_TRUE(build_control_set(descriptor(ControlKind::Level), limits(3, 3), 5, 1).has_value());
}

TEST(WireTest, PayloadEncodersUseTheFewestBytes) {
  // encode_query writes key 0x18 and a minimal varint: 150 is 0x96 0x01. A level set of 128 needs
  // two varint bytes, so its block length grows from 2 to 3; -2.0f is 0xC0000000, written
  // little-endian.
  EXPECT_EQ(encode_query(0), (Bytes{0x18, 0x00}));
  EXPECT_EQ(encode_query(150), (Bytes{0x18, 0x96, 0x01}));
  EXPECT_EQ(encode_level_set(127), (Bytes{0x1A, 0x02, 0x08, 0x7F}));
  EXPECT_EQ(encode_level_set(128), (Bytes{0x1A, 0x03, 0x08, 0x80, 0x01}));
  EXPECT_EQ(encode_float_set(-2.0f), (Bytes{0x1A, 0x05, 0x0D, 0x00, 0x00, 0x00, 0xC0}));
}

TEST(WireTest, DecodeLevelReplyLooksOnlyAtTheFirstFieldOfEachLevel) {
  struct Case {
    std::string name;
    Bytes payload;
    std::optional<std::uint64_t> expected;
  };
  // After key 0x22 and its length, the block must fit the payload and its first field must carry
  // key 0x10; an empty block, or nothing after either key, reads as 0. Keys are read as varints,
  // so 0xA2 0x00 is 0x22 spelled in two bytes. A value varint stops at the block end with the bits
  // it has (0x85 gives 5). It takes at most five bytes, so five 0xFF bytes give 35 one bits,
  // 0x7FFFFFFFF, and the trailing 0x01 is ignored.
  const Case cases[] = {
      {"count 5", {0x22, 0x02, 0x10, 0x05}, 5},
      {"count 0", {0x22, 0x02, 0x10, 0x00}, 0},
      {"empty block", {0x22, 0x00}, 0},
      {"nothing after the key", {0x22}, 0},
      {"nothing after the inner key", {0x22, 0x01, 0x10}, 0},
      {"empty payload", {}, std::nullopt},
      {"other first key", {0x1A, 0x02, 0x10, 0x05}, std::nullopt},
      {"other inner key", {0x22, 0x02, 0x08, 0x05}, std::nullopt},
      {"block longer than the payload", {0x22, 0x05, 0x10, 0x05}, std::nullopt},
      {"two-byte value", {0x22, 0x03, 0x10, 0xAC, 0x02}, 300},
      {"a varint cut by the block end gives its bits", {0x22, 0x02, 0x10, 0x85, 0x01}, 5},
      {"a key written long still reads as 0x22", {0xA2, 0x00, 0x02, 0x10, 0x07}, 7},
      {"a six-byte varint contributes five bytes",
       {0x22, 0x07, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       0x7FFFFFFFFull},
      {"later fields are not looked at", {0x22, 0x04, 0x10, 0x02, 0x10, 0x09}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_level_reply(c.payload), c.expected) << c.name;
}

TEST(WireTest, DecodeFloatListWalksFixed32Fields) {
  struct Case {
    std::string name;
    Bytes payload;
    std::vector<float> expected;
  };
  // Inside the 0x22 block, each field whose wire type is fixed32 (low three bits 5) adds one
  // little-endian float whatever its field number; 0x7D is field 15. The walk ends at any other
  // wire type or when fewer than four bytes remain, and a missing or overlong block yields an
  // empty list.
  const Case cases[] = {
      {"two floats", {0x22, 0x0A, 0x0D, 0, 0, 0, 0x3F, 0x15, 0, 0, 0, 0x40}, {0.5f, 2.0f}},
      {"field numbers play no part", {0x22, 0x05, 0x7D, 0, 0, 0x80, 0x3F}, {1.0f}},
      {"stops at another wire type", {0x22, 0x0C, 0x0D, 0, 0, 0, 0x3F, 0x10, 0x01, 0x15, 0, 0, 0, 0x40}, {0.5f}},
      {"stops when fewer than four bytes remain", {0x22, 0x08, 0x0D, 0, 0, 0, 0x3F, 0x15, 0, 0}, {0.5f}},
      {"other first key", {0x1A, 0x05, 0x0D, 0, 0, 0, 0x3F}, {}},
      {"block longer than the payload", {0x22, 0x0A, 0x0D, 0, 0, 0, 0x3F}, {}},
      {"key alone", {0x22}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_float_list(c.payload), c.expected) << c.name;
}

TEST(WireTest, DecodeControlReplyFillsTheNamedFields) {
  const ControlValue empty{4, std::nullopt, std::nullopt, std::nullopt};
  const ControlValue known{4, 7.0f, 1.0f, 9.0f};
  struct Case {
    std::string name;
    ControlKind kind;
    QueryKind query;
    ControlValue before;
    Bytes payload;
    bool stored;
    ControlValue after;
  };
  // Range stores the listed floats as min then max, keeping the old max when only one comes.
  // Levels, and any unknown query kind, turn a count n into min 0 and max n - 1, while a count of
  // 0 stores nothing. A Get stores a level's count as is and a factor's float. For a toggle or an
  // unknown kind, a Get stores 1 for a nonzero count and 0 otherwise, and also sets the limits to
  // 0 and 1. A reply under another first key returns false.
  const Case cases[] = {
      {"range with two floats", ControlKind::Meters, QueryKind::Range, empty,
       {0x22, 0x0A, 0x0D, 0, 0, 0, 0x3F, 0x15, 0, 0, 0, 0x40}, true, {4, std::nullopt, 0.5f, 2.0f}},
      {"range with one float fills min only", ControlKind::Meters, QueryKind::Range, known,
       {0x22, 0x05, 0x0D, 0, 0, 0, 0x3F}, true, {4, 7.0f, 0.5f, 9.0f}},
      {"range without floats", ControlKind::Meters, QueryKind::Range, known, {0x22, 0x00}, false, known},
      {"level count 5", ControlKind::Level, QueryKind::Levels, empty, {0x22, 0x02, 0x10, 0x05}, true,
       {4, std::nullopt, 0.0f, 4.0f}},
      {"level count 0", ControlKind::Level, QueryKind::Levels, known, {0x22, 0x02, 0x10, 0x00}, false, known},
      {"empty level block", ControlKind::Level, QueryKind::Levels, known, {0x22, 0x00}, false, known},
      {"unknown query kind reads a count", ControlKind::Level, static_cast<QueryKind>(9), empty,
       {0x22, 0x02, 0x10, 0x03}, true, {4, std::nullopt, 0.0f, 2.0f}},
      {"get of a level", ControlKind::Level, QueryKind::Get, known, {0x22, 0x02, 0x10, 0x06}, true,
       {4, 6.0f, 1.0f, 9.0f}},
      {"get of a toggle", ControlKind::Toggle, QueryKind::Get, empty, {0x22, 0x02, 0x10, 0x02}, true,
       {4, 1.0f, 0.0f, 1.0f}},
      {"get of a toggle that is off", ControlKind::Toggle, QueryKind::Get, known, {0x22, 0x00}, true,
       {4, 0.0f, 0.0f, 1.0f}},
      {"get of an unknown kind reads as a toggle", static_cast<ControlKind>(7), QueryKind::Get, empty,
       {0x22, 0x02, 0x10, 0x00}, true, {4, 0.0f, 0.0f, 1.0f}},
      {"get of a factor", ControlKind::Factor, QueryKind::Get, known, {0x22, 0x05, 0x0D, 0, 0, 0xA0, 0x3F},
       true, {4, 1.25f, 1.0f, 9.0f}},
      {"get with another first key", ControlKind::Level, QueryKind::Get, known, {0x1A, 0x02, 0x10, 0x06},
       false, known},
      {"get of a factor with another first key", ControlKind::Factor, QueryKind::Get, known,
       {0x12, 0x05, 0x0D, 0, 0, 0xA0, 0x3F}, false, known},
  };
  for (const Case& c : cases) {
    ControlValue value = c.before;
    // The return says whether anything was stored, and in every case that returns false the value
    // stays equal to its before state.
    EXPECT_EQ(decode_control_reply(descriptor(c.kind), value, c.query, c.payload), c.stored) << c.name;
    EXPECT_EQ(value, c.after) << c.name;
  }
}

TEST(WireTest, KindNames) {
  EXPECT_EQ(control_kind_name(ControlKind::Level), "level");
  EXPECT_EQ(control_kind_name(ControlKind::Meters), "meters");
  EXPECT_EQ(control_kind_name(ControlKind::Factor), "factor");
  EXPECT_EQ(control_kind_name(ControlKind::Toggle), "toggle");
  // A kind outside the four named ones has an empty name.
  EXPECT_EQ(control_kind_name(static_cast<ControlKind>(4)), "");
}

}  // namespace
}  // namespace tarnu::wire
